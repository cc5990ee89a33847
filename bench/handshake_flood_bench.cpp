// Unauthenticated load on a running headless peer (tarvex-peer, a child process):
//  1. many connections that each send megabytes without a newline before any hello: the peer's
//     resident memory above idle, at its peak and a few seconds after they closed;
//  2. connections that never send a hello and then close: run against a peer built with
//     AddressSanitizer, the leak report at the peer's exit (bytes, allocations).
// The baseline is the peer's own idle memory, read in the same run.
//
//   handshake_flood_bench --peer PATH [--connections 300] [--mib 4] [--silent 100] [--port 41235]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

qint64 statusKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    const QByteArray text = status.open(QIODevice::ReadOnly) ? status.readAll() : QByteArray();
    const qsizetype at = text.indexOf(field);
    return at < 0 ? -1 : text.mid(at + qstrlen(field)).trimmed().split(' ').first().toLongLong();
}

// Lowers the peer's VmHWM to its current VmRSS.
void resetPeak(qint64 pid)
{
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

struct Peer
{
    QProcess process;
    QTemporaryDir data;

    bool start(const QString &program)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=1"));
        process.setProcessEnvironment(env);
        process.start(program, {QStringLiteral("--data"), data.path()});
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (!out.contains("\"ready\"") && clock.elapsed() < 30000
               && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
        }
        return out.contains("\"ready\"");
    }
    // Quits and gives what it wrote to stderr.
    QByteArray quit()
    {
        process.write("{\"cmd\":\"quit\"}\n");
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
        }
        return process.readAllStandardError();
    }
};

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QThread::msleep(50);
}

// Each connection sends bytes of 'a' without a newline, round robin, until the peer closes it
// or all is sent. Returns how many the peer closed before the end.
int flood(quint16 port, int connections, qint64 bytes, int *refused)
{
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(connectTo(port));
    *refused = 0;
    std::vector<qint64> sent(fds.size(), 0);
    const QByteArray piece(64 * 1024, 'a');
    int closedByPeer = 0;
    QElapsedTimer clock;
    clock.start();
    bool pending = true;
    while (pending && clock.elapsed() < 120000) {
        pending = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || sent[i] >= bytes)
                continue;
            const qint64 n = ::send(fds[i], piece.constData(), size_t(qMin<qint64>(piece.size(), bytes - sent[i])),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += n;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ++closedByPeer;
                *refused += sent[i] == 0;
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            pending = pending || sent[i] < bytes;
        }
        if (pending)
            QThread::usleep(200);
    }
    settle(1000);
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0)
            continue;
        // All was sent into the socket: the peer's end of the connection tells whether it closed.
        char byte;
        const ssize_t got = ::recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ++closedByPeer;
        else
            std::fprintf(stderr, "connection %zu still open after %lld bytes\n", i, sent[i]);
        ::close(fds[i]);
    }
    return closedByPeer;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const QStringList args = QCoreApplication::arguments();
    const auto option = [&](const char *name, qint64 fallback) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at > 0 ? args.value(at + 1).toLongLong() : fallback;
    };
    const qsizetype peerAt = args.indexOf(QStringLiteral("--peer"));
    if (peerAt < 0 || peerAt + 1 >= args.size()) {
        std::fprintf(stderr, "Usage: %s --peer PATH [--connections 300] [--mib 4] [--silent 100] [--port 41235]\n", argv[0]);
        return 2;
    }
    const QString program = args.at(peerAt + 1);
    const int connections = int(option("--connections", 300));
    const qint64 bytes = option("--mib", 4) * 1024 * 1024;
    const int silent = int(option("--silent", 100));
    const quint16 port = quint16(option("--port", 41235));

    Peer peer;
    if (!peer.start(program)) {
        std::fprintf(stderr, "the peer did not start: %s\n", peer.process.readAllStandardError().constData());
        return 1;
    }
    const qint64 pid = peer.process.processId();
    settle(2000);
    const qint64 idle = statusKiB(pid, "VmRSS:");
    resetPeak(pid);
    int refused = 0;
    const int closed = flood(port, connections, bytes, &refused);
    const qint64 peak = statusKiB(pid, "VmHWM:");
    settle(3000);
    const qint64 after = statusKiB(pid, "VmRSS:");
    std::printf("flood: %d connections x %lld MiB without a newline before any hello\n", connections,
                bytes / (1024 * 1024));
    std::printf("  idle_rss_mib=%.1f peak_above_idle_mib=%.1f after_close_above_idle_mib=%.1f\n",
                idle / 1024.0, (peak - idle) / 1024.0, (after - idle) / 1024.0);
    std::printf("  closed_by_peer=%d (refused before any byte: %d)\n", closed, refused);

    // Connections that never say hello, closed by this side: their waits must end with them.
    std::vector<int> fds;
    for (int i = 0; i < silent; ++i)
        fds.push_back(connectTo(port));
    settle(500);
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    settle(1000);
    const QByteArray report = peer.quit();
    const QRegularExpressionMatch leak =
        QRegularExpression(QStringLiteral("SUMMARY: AddressSanitizer: (\\d+) byte\\(s\\) leaked in (\\d+) allocation"))
            .match(QString::fromUtf8(report));
    std::printf("silent: %d connections that never send a hello, then close\n", silent);
    QFile binary(program);
    const bool sanitized = binary.open(QIODevice::ReadOnly) && binary.readAll().contains("__asan_init");
    if (!sanitized)
        std::printf("  leak check: the peer is not built with AddressSanitizer (no report)\n");
    else
        std::printf("  leaked_bytes=%s allocations=%s\n",
                    leak.hasMatch() ? qPrintable(leak.captured(1)) : "0",
                    leak.hasMatch() ? qPrintable(leak.captured(2)) : "0");
    std::printf("  peer exit status=%d\n", peer.process.exitCode());
    return 0;
}
