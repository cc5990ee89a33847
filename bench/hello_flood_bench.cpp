// Connections that never finish a hello, against a device that wants in:
//  1. idle connections held open (re-opened as soon as the listener closes them), from one
//     address and from as many addresses as connections: how long a paired device's
//     reconnection takes meanwhile (25 attempts), against the same with no flood;
//  2. PIN-pairing hellos, each followed by megabytes without a newline: this process's memory
//     above idle at the peak and after they closed, and how many approval questions were open.
// Both ends are ConnectionService instances in this process, on loopback.
//
//   hello_flood_bench [--attempts 25] [--pin 50] [--mib 4]

#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/connection_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <QCoroTask>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tarvex;
using namespace std::chrono_literals;

namespace {

// One complete endpoint with its own storage, identity and crypto, so that two of them can run in
// one process and talk over loopback.
struct End
{
    explicit End(const QString &name, quint16 peerPort = 0) : deviceInfo(name)
    {
        // Port 0 lets the system pick a free port, so the real one has to be read from
        // listeningPort() after start(). A peerPort argument of 0 leaves the config's own default
        // in place.
        ConnectionServiceConfig config;
        config.listenAddress = QHostAddress::LocalHost;
        config.listenPort = 0;
        if (peerPort)
            config.peerPort = peerPort;
        service = std::make_unique<ConnectionService>(crypto, identity, config);
    }
    bool start()
    {
        // The order matters: the identity is built on the store, and the service is given the
        // identity. The first step that fails stops the ones after it.
        return paths.isValid() && QCoro::waitFor(store.init()).ok() && QCoro::waitFor(identity.init()).ok()
               && service->start().ok();
    }
    // Describes this end as the other one would have it on record. Both ends' records need the
    // same key, and main builds them only after both have started.
    Device as(const QString &key, quint16 port) const
    {
        return {identity.deviceId(), identity.deviceName(), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                port, key, QDateTime::currentDateTime()};
    }

    // Members are initialised in this order: the store takes the keychain and paths, and the
    // identity takes the store and deviceInfo. The service comes last, so it is destroyed before
    // the objects it was given.
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo;
    platform::FolderPaths paths;
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, deviceInfo};
    CryptoService crypto;
    std::unique_ptr<ConnectionService> service;
};

// Waits while still handling events. Both ends live on this thread, so a plain sleep would stop
// their sockets and timers too.
void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A non-blocking connection to 127.0.0.1:port from the given loopback source address.
int openFrom(quint32 source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS counts as success, so the returned socket may still be connecting. The bind
    // leaves the port at 0, so the system picks one and only the source address is fixed.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Peeks, so nothing is consumed. A result of 0 is an orderly close and EAGAIN an open connection
// with nothing to read; unread data also counts as open.
bool closedByPeer(int fd)
{
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Idle connections that are opened again as soon as the listener closes them.
class IdleFlood
{
public:
    IdleFlood(quint16 port, int connections, bool oneAddress) : m_port(port)
    {
        for (int i = 0; i < connections; ++i)
            m_slots.push_back({oneAddress ? 0x7f000002u : 0x7f010000u + quint32(i) + 1, -1});
        reopen();
        // The timer fires only while events are handled, in spin() or inside waitFor(). It is a
        // member, so the connection with its captured pointer ends together with this object.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { reopen(); });
        m_timer.start(2);
    }
    ~IdleFlood()
    {
        for (Slot &slot : m_slots)
            if (slot.fd >= 0)
                ::close(slot.fd);
    }
    qint64 reopened() const { return m_reopened; }

private:
    struct Slot
    {
        quint32 source;
        int fd;
    };
    void reopen()
    {
        for (Slot &slot : m_slots) {
            if (slot.fd >= 0 && !closedByPeer(slot.fd))
                continue;
            if (slot.fd >= 0) {
                ::close(slot.fd);
                // Counts closures seen, even when the new connection then fails. A slot left at -1
                // by such a failure is tried again on the next tick without being counted.
                ++m_reopened;
            }
            slot.fd = openFrom(slot.source, m_port);
        }
    }
    quint16 m_port;
    std::vector<Slot> m_slots;
    QTimer m_timer;
    qint64 m_reopened = 0;
};

// Times of successful attempts only, so the median and maximum leave out those that ran out of
// time; the printed in=n/attempts shows how many are absent.
struct Reconnects
{
    std::vector<double> seconds;
    int failed = 0;
};

// Each time covers the refused tries before the one that got in. The 10 s limit is checked only
// between tries, so a slow last try can run past it.
Reconnects reconnectRepeatedly(End &phone, const Device &desk, int attempts)
{
    Reconnects result;
    for (int i = 0; i < attempts; ++i) {
        QElapsedTimer clock;
        clock.start();
        bool in = false;
        // A refused attempt is tried again at once, as a device retries, until 10 s have gone.
        while (!in && clock.elapsed() < 10000)
            in = QCoro::waitFor(phone.service->reconnect(desk));
        if (in)
            result.seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        else
            ++result.failed;
        // Drops the connection so that the next round has to reconnect, then gives both ends time
        // to handle the close.
        QCoro::waitFor(phone.service->disconnectPeer(desk.deviceId));
        spin(100ms);
    }
    return result;
}

void printReconnects(const char *what, const Reconnects &r, int attempts)
{
    const double maxSeconds = r.seconds.empty() ? 0 : *std::max_element(r.seconds.begin(), r.seconds.end());
    std::printf("  %-44s in=%zu/%d median=%.3fs max=%.3fs\n", what, r.seconds.size(), attempts,
                r.seconds.empty() ? 0.0 : bench::median(r.seconds), maxSeconds);
}

void resetOwnPeak()
{
    // Sets VmHWM back to the current resident size. Without it the later peak would also cover the
    // idle floods of the first part.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of every connection are descriptors of this process, so 1000 idle connections need
    // about 2000, more than a common soft limit of 1024.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const QStringList args = QCoreApplication::arguments();
    const auto option = [&](const char *name, qint64 fallback) {
        // Position 0 is the program name and -1 means absent, so both give the fallback. An option
        // with a missing or non-numeric value gives 0, not the fallback.
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at > 0 ? args.value(at + 1).toLongLong() : fallback;
    };
    const int attempts = int(option("--attempts", 25));
    const int pins = int(option("--pin", 50));
    const qint64 bytes = option("--mib", 4) * 1024 * 1024;

    End desk(QStringLiteral("Desk"));
    if (!desk.start())
        return 1;
    // The desk has to be started first, because its port is known only then.
    End phone(QStringLiteral("Phone"), desk.service->listeningPort());
    if (!phone.start())
        return 1;
    // One key goes into both records, as if the two had already paired, so the phone can reconnect
    // without a pairing step.
    const QString key = desk.crypto.generateSessionKey();
    const Device phoneOnDesk = phone.as(key, phone.service->listeningPort());
    const Device deskOnPhone = desk.as(key, desk.service->listeningPort());
    desk.service->deviceLookup = [&](const QString &id) -> std::optional<Device> {
        return id == phoneOnDesk.deviceId ? std::optional(phoneOnDesk) : std::nullopt;
    };
    phone.service->deviceLookup = [&](const QString &id) -> std::optional<Device> {
        return id == deskOnPhone.deviceId ? std::optional(deskOnPhone) : std::nullopt;
    };

    std::printf("reconnection of a paired device while connections that never say hello are held open\n");
    printReconnects("no flood", reconnectRepeatedly(phone, deskOnPhone, attempts), attempts);
    // The first two cases differ only in the number of source addresses, the last two only in
    // scale, which keeps the two effects apart.
    for (const auto &[count, oneAddress] : {std::pair{64, true}, std::pair{64, false}, std::pair{1000, false}}) {
        // Lives for one pass, so its connections are closed before the next case starts.
        IdleFlood flood(desk.service->listeningPort(), count, oneAddress);
        spin(1s);
        const QByteArray what = QStringLiteral("%1 idle connections from %2").arg(count)
                                    .arg(oneAddress ? QStringLiteral("one other address") : QStringLiteral("%1 addresses").arg(count))
                                    .toUtf8();
        const Reconnects during = reconnectRepeatedly(phone, deskOnPhone, attempts);
        printReconnects(what.constData(), during, attempts);
        std::printf("  %-44s %lld\n", "  idle connections closed and re-opened", qlonglong(flood.reopened()));
    }

    // PIN hellos, each followed by a long unfinished line.
    int asked = 0;
    int open = 0;
    int mostOpen = 0;
    // Nobody answers: each question stays open until it is withdrawn, then counts as declined. If
    // three are open, one is withdrawn and another arrives, open goes 3, 2, 3, while mostOpen
    // stays 3 and asked reaches 4.
    desk.service->onPinApproval = [&](QString, QString, std::shared_ptr<PinQuestion> question) -> QCoro::Task<bool> {
        ++asked;
        mostOpen = std::max(mostOpen, ++open);
        auto withdrawn = std::make_shared<OneShot<bool>>();
        question->onWithdrawn([withdrawn] { withdrawn->complete(false); });
        co_await withdrawn->wait();
        --open;
        co_return false;
    };
    spin(500ms);
    // Read after the first part, so memory that part left behind belongs to the baseline.
    const qint64 idle = bench::statusKiB("VmRSS:");
    resetOwnPeak();
    std::vector<int> fds;
    std::vector<qint64> sent;
    for (int i = 0; i < pins; ++i) {
        const int fd = openFrom(0x7f020000u + quint32(i) + 1, desk.service->listeningPort());
        fds.push_back(fd);
        sent.push_back(0);
    }
    spin(200ms);
    for (int i = 0; i < pins; ++i) {
        Json hello = Json::object({{"type", "HELLO"}, {"deviceId", QStringLiteral("pin-%1").arg(i).toStdString()},
                                   {"deviceName", "Flood"}, {"platform", "android"}, {"mode", "pair-pin"}});
        hello["publicKey"] = desk.crypto.publicKeyBase64(desk.crypto.generateEphemeralKeyPair()).toStdString();
        // The newline completes the hello; the filler sent afterwards never contains one. The
        // hello's bytes are not counted in sent.
        const QByteArray line = dumpJson(hello) + '\n';
        if (fds[size_t(i)] >= 0)
            ::send(fds[size_t(i)], line.constData(), size_t(line.size()), MSG_NOSIGNAL);
    }
    const QByteArray piece(64 * 1024, 'a');
    QElapsedTimer clock;
    clock.start();
    for (bool pending = true; pending && clock.elapsed() < 60000;) {
        pending = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || sent[i] >= bytes)
                continue;
            // Must not block: the desk reads on this same thread, so a blocked send would wait for
            // a reader that cannot run.
            const ssize_t n = ::send(fds[i], piece.constData(), size_t(std::min<qint64>(piece.size(), bytes - sent[i])),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent[i] += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            // Also set after a connection's last piece, which costs one more pass that finds
            // nothing left to send.
            pending = true;
        }
        // Lets the desk read what was sent. Without it the socket buffers would fill and the sends
        // would get EAGAIN until the 60 s limit.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    spin(1s);
    const qint64 peak = bench::statusKiB("VmHWM:");
    int stillOpen = 0;
    for (int &fd : fds) {
        if (fd >= 0) {
            // Has to be tested before this side closes; adds 1 for a connection the desk has kept.
            stillOpen += !closedByPeer(fd);
            ::close(fd);
            fd = -1;
        }
    }
    // Time for the desk to notice the closed connections before memory is read again.
    spin(3s);
    const qint64 after = bench::statusKiB("VmRSS:");
    std::printf("%d PIN-pairing hellos, each followed by %lld MiB without a newline\n", pins,
                qlonglong(bytes / (1024 * 1024)));
    // The readings are in KiB and printed as decimal megabytes: 50,000 KiB gives 51.2 MB.
    std::printf("  above idle: peak=%.1f MB after_close=%.1f MB (idle %.1f MB)\n", (peak - idle) * 1024 / 1e6,
                (after - idle) * 1024 / 1e6, idle * 1024 / 1e6);
    // Here open counts questions still waiting 3 s after their connections closed, so anything
    // above 0 was not withdrawn by then.
    std::printf("  questions asked=%d most_open_at_once=%d open_after_close=%d connections_left_open=%d\n", asked,
                mostOpen, open, stillOpen);
    return 0;
}
