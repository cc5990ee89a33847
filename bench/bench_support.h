#pragma once

// Pieces shared by the benchmarks that run their two ends as child processes: clocks, memory
// readings and the driver of a receiver/sender pair. A headless end's platform is the in-memory
// one in platform/memory/.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace tarvex::bench {

using Clock = std::chrono::steady_clock;
// A child's key=value output.
using Fields = std::map<QByteArray, double>;

// CLOCK_MONOTONIC is shared by all processes: one end's start and the other's end compare.
inline qint64 nowNs()
{
    return std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
}

inline qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    const QByteArray text = status.open(QIODevice::ReadOnly) ? status.readAll() : QByteArray();
    const qsizetype at = text.indexOf(field);
    return at < 0 ? -1 : text.mid(at + qstrlen(field)).trimmed().split(' ').first().toLongLong();
}

// CPU milliseconds and minor page faults of this process so far.
inline std::pair<double, double> usage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {ms(u.ru_utime) + ms(u.ru_stime), double(u.ru_minflt)};
}

// The idle level: VmHWM is lowered to the current VmRSS, so what came before does not count.
struct Idle
{
    Idle()
    {
        if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
    }
    // Peak memory above idle, and CPU time and page faults spent since.
    void print(const char *timeField, qint64 ns) const
    {
        const auto [cpuMs, faults] = usage();
        std::printf("%s=%lld idle_kib=%lld peak_kib=%lld cpu_ms=%.1f faults=%.0f ", timeField, ns,
                    rssKiB, statusKiB("VmHWM:"), cpuMs - start.first, faults - start.second);
    }
    qint64 rssKiB = statusKiB("VmRSS:");
    std::pair<double, double> start = usage();
};

// A child's key=value output, with ok=1 when it exited cleanly within limitMs.
inline Fields finish(QProcess &child, int limitMs)
{
    if (!child.waitForFinished(limitMs)) {
        child.kill();
        child.waitForFinished();
    }
    Fields fields;
    for (const QByteArray &pair : child.readAllStandardOutput().simplified().split(' ')) {
        if (const qsizetype equals = pair.indexOf('='); equals > 0)
            fields[pair.left(equals)] = pair.mid(equals + 1).toDouble();
    }
    fields["ok"] = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    return fields;
}

// Starts this program's receiving role (or program's: another build of it), reads its port
// ("port=N"), starts the sending role at it and waits for both.
inline std::pair<Fields, Fields> runPair(const QStringList &receiverArgs,
                                         const std::function<QStringList(QString)> &senderArgs,
                                         int limitMs, int waitMs, const QString &program = {})
{
    const QString self = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    QProcess receiver, sender;
    receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    receiver.start(self, QStringList{QStringLiteral("--role")} + receiverArgs);
    while (receiver.state() != QProcess::NotRunning && !receiver.canReadLine())
        receiver.waitForReadyRead(waitMs);
    const QByteArray port = receiver.readLine().trimmed().mid(5);
    sender.start(self, QStringList{QStringLiteral("--role")} + senderArgs(QLatin1String(port)));
    Fields received = finish(receiver, limitMs);
    return {received, finish(sender, limitMs)};
}

// The value below which share of the values lie (0.5: the median, 0.99: the 99th percentile).
inline double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("unknown");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.mid(0, 3).join(' ');
}

} // namespace tarvex::bench
