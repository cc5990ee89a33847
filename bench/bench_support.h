#pragma once

// Pieces shared by the benchmarks that run their two ends as child processes: clocks, memory
// readings and the driver of a receiver/sender pair. A headless end's platform is the in-memory
// one in platform/memory/.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <unistd.h>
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

// CPU milliseconds of this process's threads so far, summed by thread name; the main thread
// is "main". Read from /proc in clock ticks (10 ms at most off per thread).
inline std::map<QByteArray, double> threadCpuMs()
{
    std::map<QByteArray, double> byName;
    const QString self = QString::number(qint64(::getpid()));
    const double msPerTick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "tid (name) state ...": a name may hold spaces and parentheses, so it ends at the last ')'.
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' '); // from the state, field 3
        if (rest.size() < 13)
            continue;
        const QByteArray name = tid == self ? QByteArray("main") : text.mid(open + 1, close - open - 1);
        byName[name] += (rest[11].toDouble() + rest[12].toDouble()) * msPerTick; // utime, stime
    }
    return byName;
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
        // The threads whose work the benchmarks weigh: the event loop, the link's worker and
        // the file worker.
        std::map<QByteArray, double> threads = threadCpuMs();
        for (const auto &[name, field] : {std::pair("main", "cpu_loop_ms"), std::pair("tarvex-link", "cpu_link_ms"),
                                          std::pair("tarvex-files", "cpu_files_ms")})
            std::printf("%s=%.1f ", field, threads[name] - threadsStart[name]);
    }
    qint64 rssKiB = statusKiB("VmRSS:");
    std::pair<double, double> start = usage();
    mutable std::map<QByteArray, double> threadsStart = threadCpuMs();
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

// An X display: the one DISPLAY names, else an Xvfb of the benchmark's own for as long as this lives.
class XDisplay
{
public:
    XDisplay()
    {
        m_name = qEnvironmentVariable("DISPLAY");
        if (!m_name.isEmpty())
            return;
        for (int number = 90; number < 110 && m_name.isEmpty(); ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (QFile::exists(socket))
                continue;
            m_server.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                                                    QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            if (!m_server.waitForStarted(5000))
                return;
            for (int i = 0; i < 100 && !QFile::exists(socket); ++i)
                QThread::msleep(50);
            if (QFile::exists(socket))
                m_name = QStringLiteral(":%1").arg(number);
        }
    }
    ~XDisplay()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(5000);
        }
    }
    const QString &name() const { return m_name; }
    // The server's process when it is this benchmark's own, else 0.
    qint64 serverPid() const { return m_server.state() == QProcess::Running ? m_server.processId() : 0; }

private:
    QString m_name;
    QProcess m_server;
};

// The environment for one start of the real program (tarvex) in a home of its own, on an X
// display: its own store and runtime folder, caches shared through cache (so that after a
// first start they are warm, as on a person's computer), and its start-up trace on.
inline QProcessEnvironment programEnvironment(const QString &home, const QString &cache, const QString &display)
{
    const QString runtime = QDir(home).filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(home).filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QDir(home).filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tarvex.startup.debug=true"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_UPDATE_IDLE_TIME"));
    return environment;
}

// Starts the program and waits for its start-up trace's line for the first screen drawn: the
// time from the launch to that line in ms, or -1 when it did not come within limitMs (the
// program's output so far is then printed).
inline double startProgram(QProcess &child, const QString &program, const QProcessEnvironment &environment,
                           int limitMs = 20000)
{
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 launched = nowNs();
    child.start(program, {});
    qint64 shown = 0;
    QByteArray err;
    QElapsedTimer limit;
    limit.start();
    while (!shown && limit.elapsed() < limitMs && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(20);
        err += child.readAllStandardError();
        if (err.contains("first screen drawn"))
            shown = nowNs();
    }
    if (!shown)
        std::fprintf(stderr, "the program showed no first screen:\n%s\n", err.constData());
    return shown ? (shown - launched) / 1e6 : -1;
}

// Asks the program to close as the session would, and waits for it to go.
inline void stopProgram(QProcess &child)
{
    child.terminate();
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished();
    }
}

// The CPU time a process has used so far (user and system), in seconds; 0 when it is gone.
inline double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace tarvex::bench
