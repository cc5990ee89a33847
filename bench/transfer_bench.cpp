// How fast one large file goes from one process to another through the file-transfer service,
// against the fastest the wire format allows on this machine, how much memory each end needs
// above its idle level, and how much a folder zipping needs.
//
//   transfer_bench [--mib N] [--runs R] [--zip-mib M] [--window] [--compare PROGRAM]
//       R runs (default 5) of an N MiB file (default 1024), then one zipping of an M MiB folder
//       (default 2048; 0: none). With --window each run also receives the file in the real
//       application with the transfer screen open, on the Qt platform QT_QPA_PLATFORM names
//       (offscreen when unset; xcb under Xvfb for a real window): the same throughput, the main
//       loop's lateness (a 4 ms repeating timer: how much later than 4 ms after the previous
//       tick each tick came, from the offer to the saved file), the share of that time spent in
//       stalls of over 16 ms, and the window's memory above its idle level. With --compare,
//       each run also sends the file between two processes of PROGRAM (another build of this
//       benchmark), right after this build's: the two builds alternate in the same minutes.
//
// A run pairs a fresh receiver and sender (this program again, with --role) by PIN through real
// ConnectionService and FileTransferService instances on loopback; the time runs from the
// sender's first request to the receiver's saved file. Before each run the format's own work
// per 1 MiB chunk is measured piece by piece in this process (positioned read, Base64 both
// ways, AES-256-GCM sealing and opening with the envelope's Base64, a loopback TCP stream of
// the line's size, positioned write into fresh file space), in thread CPU time (medians of
// 32 calls; the write's mean over 256 MiB); with one core per side, the slower side's sum
// gives the two-core limit, and the service's throughput is printed as a share of it. The receiver's whole CPU time per GiB is compared with its side's sum too, and each of
// its threads (named by the application) with the primitives it does: the event loop with the
// TCP stream's receiving side, the link's worker with opening and Base64, the file worker with
// the write. MB is 10^6 bytes.

#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/folder_zipper.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/allocator.h"
#include "util/base64.h"

#include "bench_support.h"
#include "core/routing/app_router.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/presentation/receive_listener.h"
#include "window_host.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

namespace {

using namespace tarvex;
using namespace tarvex::bench;

constexpr qint64 kChunk = FileTransferService::kChunkBytes;
constexpr int kDefaultRuns = 5;
constexpr int kChildLimitMs = 900'000;
constexpr int kWaitMs = 30'000;
constexpr double kMB = 1e6;
constexpr double kGoalMBps = 100.0;
constexpr double kGoalShare = 0.6;
constexpr double kGoalReceiverCpu = 1.3;
constexpr double kStallMs = 16.0;
constexpr double kGoalMemoryMB = 64.0;
constexpr double kGoalLatenessP99Ms = 16.0;
constexpr double kGoalLatenessMaxMs = 50.0;
constexpr double kGoalWindowRatio = 0.9;

// Returns 1 so that a caller can write "return fail(...)". The text goes to stderr because a
// child's stdout carries the name=value fields that the driver reads.
int fail(const char *what)
{
    std::fprintf(stderr, "transfer_bench: %s\n", what);
    return 1;
}

// A file that cannot be opened or read gives an empty array, which differs from the 64 hex digits
// of a source that was read. A missing copy is therefore reported as a differing one.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

// Random bytes in 8 MiB pieces; compressible is roughly the share of each MiB left repetitive.
bool writeData(const QString &path, qint64 bytes, double compressible)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The block is filled with 'a' once, and each round overwrites only the leading part of each
    // MiB with new random bytes. At 0.5 the first 524,288 bytes of a MiB are random and the rest
    // stays 'a'; at 0.0 the whole MiB is random.
    QByteArray block(8 << 20, 'a');
    // The counter advances by whole blocks, and only the write is cut to what is left: 10 MiB
    // takes two rounds, writing 8 MiB and then 2 MiB.
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (qsizetype mib = 0; mib < block.size(); mib += kChunk)
            RAND_bytes(reinterpret_cast<unsigned char *>(block.data() + mib),
                       int(kChunk * (1.0 - compressible)));
        if (file.write(block.constData(), std::min<qint64>(block.size(), bytes - written)) < 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The service's two ends

struct End
{
    // The two services are made in the body rather than as plain members because they need the
    // finished config and the chosen downloads folder. Port 0 asks for a free port, so several
    // ends can run on one machine; the port obtained is read back with listeningPort().
    End(quint16 peerPort, const QString &downloads)
    {
        // Sending ends pass an empty string and keep the default folder, since they save nothing.
        if (!downloads.isEmpty())
            paths.setDownloadsDir(downloads);
        ConnectionServiceConfig config;
        config.listenAddress = QHostAddress::LocalHost;
        config.listenPort = 0;
        config.peerPort = peerPort;
        connections = std::make_unique<ConnectionService>(crypto, identity, config);
        transfers = std::make_unique<FileTransferService>(*connections, store, paths);
    }
    // The order follows the dependencies: the identity is built on the store, and the connections
    // use the identity. The first step that fails stops the rest, and the transfer service is
    // initialised only once the link has started.
    bool start()
    {
        if (!paths.isValid() || !QCoro::waitFor(store.init()).ok()
            || !QCoro::waitFor(identity.init()).ok() || !connections->start().ok())
            return false;
        transfers->init();
        return true;
    }

    // Declaration order matters here. Each member is built from references to earlier ones, and
    // destruction runs backwards, so the transfer service goes before the connections it refers
    // to, and both go before the store, the identity and the crypto service.
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Bench")};
    platform::FolderPaths paths;
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, deviceInfo};
    CryptoService crypto;
    std::unique_ptr<ConnectionService> connections;
    std::unique_ptr<FileTransferService> transfers;
};

// Waits for a peer, tells it READY, accepts whatever it offers and ends when the file is saved or
// the peer list becomes empty. The handlers write straight into this coroutine's locals; context
// is one of them, so the connections end with the coroutine.
QCoro::Task<int> receiveFile(End *end)
{
    auto done = std::make_shared<OneShot<bool>>();
    QObject context;
    std::optional<Idle> idle;
    qint64 lastNs = 0;
    QString saved;
    FileTransferService *transfers = end->transfers.get();
    QObject::connect(end->connections.get(), &ConnectionService::connectedPeers, &context,
                     [&](QStringList ids) {
                         if (ids.isEmpty()) {
                             done->complete(false);
                         } else if (!idle) {
                             // The idle level is taken before READY goes out, because READY is
                             // what lets the sender begin. Pairing and connecting thus count as
                             // idle, and the transfer as the load above it. The test on idle also
                             // keeps READY from being sent twice.
                             idle.emplace();
                             launch(end->connections->sendTo(ids.first(), peerMessage("READY")));
                         }
                     });
    QObject::connect(transfers, &FileTransferService::incomingRequests, &context,
                     [transfers](const TransferSessionPtr &s) { launch(transfers->acceptIncoming(s->transferId)); });
    QObject::connect(transfers, &FileTransferService::onIncomingCompleted, &context,
                     [&](const TransferSessionPtr &s) {
                         // The clock is read first, so that nothing else done in this handler
                         // counts as transfer time.
                         lastNs = nowNs();
                         saved = s->files.value(0)->localPath.value_or(QString());
                         done->complete(true);
                     });
    const bool complete = co_await done->wait();
    (idle ? *idle : Idle()).print("last_ns", lastNs);
    // Completes the line of fields begun by print(). It is written and flushed before the outcome
    // is checked, so a run that lost its link still reports its figures.
    std::printf("bytes=%lld\n", qint64(QFileInfo(saved).size()));
    std::fflush(stdout);
    if (!complete)
        co_return fail("the link closed before the file was saved");
    co_await end->connections->closeAll(); // the sender exits when the link ends
    co_return 0;
}

// Sends the file once the receiver said READY: to the receiver paired by PIN here, or (with no
// receiver given) to whichever paired device connected and said it.
QCoro::Task<int> sendFile(End *end, QString path, std::optional<DiscoveredDevice> pinReceiver)
{
    // Both handlers are connected before pairing starts, because READY can arrive as soon as the
    // link is up, possibly before pairWithPin() has returned. The shared OneShot keeps the peer's
    // id until the wait further down.
    auto ready = std::make_shared<OneShot<QString>>();
    auto ended = std::make_shared<OneShot<bool>>();
    QObject context;
    QObject::connect(end->connections.get(), &ConnectionService::message, &context, [=](const PeerMessage &m) {
        if (m.type() == QLatin1String("READY"))
            ready->complete(m.deviceId);
    });
    QObject::connect(end->connections.get(), &ConnectionService::connectedPeers, &context, [=](QStringList ids) {
        // An empty peer list seen before READY is not the end of the run; only a link that had got
        // as far as READY can end it.
        if (ids.isEmpty() && ready->isCompleted())
            ended->complete(true);
    });
    if (pinReceiver) {
        const std::optional<Device> paired =
            co_await end->connections->pairWithPin(*pinReceiver, std::make_shared<OneShot<bool>>(), nullptr);
        if (!paired)
            co_return fail("pairing failed");
    }
    const QString receiverId = co_await ready->wait();
    const QFileInfo info(path);
    const QList<TransferFilePtr> files{std::make_shared<TransferFile>(
        QUuid::createUuid().toString(QUuid::WithoutBraces), info.fileName(), info.size(),
        TransferFile::kDefaultMimeType, path, std::nullopt)};
    // Taken after pairing and READY, the same point at which the receiver takes its own idle
    // level. The clock is read afterwards, so taking the level is not timed.
    const Idle idle;
    const qint64 firstNs = nowNs();
    if (!co_await end->transfers->sendFiles(receiverId, files))
        co_return fail("the file was not sent");
    // The receiver closes the link once it has saved the file. Waiting for that keeps this
    // process, and with it the link, alive until then; returning right after sendFiles() could cut
    // off a receiver still at work.
    co_await ended->wait();
    idle.print("first_ns", firstNs);
    std::printf("\n");
    co_return 0;
}

// ---------------------------------------------------------------------------------------------
// The receiving end in the real window

// How late a 4 ms repeating timer fires: each tick's distance from the previous one, past 4 ms.
class LoopLateness
{
public:
    static constexpr int kPeriodMs = 4;

    LoopLateness()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = nowNs();
            const double gapMs = (now - m_lastNs) / 1e6;
            m_lateMs.push_back(std::max(0.0, gapMs - kPeriodMs));
            // A long stall is one late tick, however long: its time counts here.
            if (gapMs > kStallMs)
                m_stalledMs += gapMs;
            m_lastNs = now;
        });
    }
    void start()
    {
        m_lastNs = m_startNs = nowNs();
        m_timer.start(kPeriodMs);
    }
    void stop()
    {
        m_timer.stop();
        m_wallMs = (nowNs() - m_startNs) / 1e6;
    }
    void print(const char *prefix) const
    {
        std::printf("%s_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f %s_ticks=%zu %s_stall_share=%.5f ", prefix,
                    percentile(m_lateMs, 0.5), prefix, percentile(m_lateMs, 0.99), prefix, percentile(m_lateMs, 1.0),
                    prefix, m_lateMs.size(), prefix, m_wallMs > 0 ? m_stalledMs / m_wallMs : 0.0);
    }

private:
    QTimer m_timer;
    qint64 m_lastNs = 0;
    qint64 m_startNs = 0;
    double m_wallMs = 0;
    double m_stalledMs = 0;
    std::vector<double> m_lateMs;
};

// The application with the transfer screen open, paired with the sender (listening at
// senderPort) under key; it dials the sender, accepts the offer through the receive prompt's
// view model and prints the time the file was saved and the main loop's lateness meanwhile.
QCoro::Task<int> windowReceive(WindowHost *host, quint16 senderPort, QString senderId, QString key)
{
    Application &app = *host->app;
    app.router().goHome();
    app.router().push(AppRouter::kTransfer);
    // The screen drawn and settled, and the start-up's own dialling of paired devices (none yet)
    // over, so that only this dial reaches the sender.
    co_await sleepFor(std::chrono::milliseconds(1500));
    // The stored record carries the run's key, the same one the send-listen role hands out for
    // whoever dials, so this pair connects without a PIN.
    const Device sender{senderId, QStringLiteral("Sender"), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                        senderPort, key, QDateTime::currentDateTime()};
    if (!app.providers().pairing().save(sender).ok())
        co_return fail("the sender could not be stored as paired");
    // What the window itself costs the loop, before any data flows.
    LoopLateness idleLateness;
    idleLateness.start();
    // Two seconds of 4 ms ticks give up to about 500 samples, enough for a 99th percentile to
    // compare the transfer's with.
    co_await sleepFor(std::chrono::milliseconds(2000));
    idleLateness.stop();

    auto done = std::make_shared<OneShot<bool>>();
    QObject context;
    std::optional<Idle> idle;
    LoopLateness lateness;
    qint64 lastNs = 0;
    QString saved;
    ConnectionService &connections = app.providers().connections();
    // Until an offer has come, an empty peer list is not taken as a lost transfer, unlike in
    // receiveFile(), where any empty list ends the wait.
    bool offered = false;
    QObject::connect(&connections, &ConnectionService::connectedPeers, &context, [&](QStringList ids) {
        if (ids.isEmpty()) {
            if (offered)
                done->complete(false);
        } else if (!idle) {
            // As in receiveFile(), the idle level has to be taken before READY allows the sender
            // to start.
            idle.emplace();
            launch(connections.sendTo(ids.first(), peerMessage("READY")));
        }
    });
    QObject::connect(&app.receiver(), &ReceiveListener::receiveRequested, &context, [&](ReceiveRequest *request) {
        offered = true;
        lateness.start();
        // A moment later, as a person's click would come once the prompt is up.
        QTimer::singleShot(50, request, [request] { request->accept(); });
    });
    QObject::connect(&app.providers().transfers(), &FileTransferService::onIncomingCompleted, &context,
                     [&](const TransferSessionPtr &s) {
                         lastNs = nowNs();
                         lateness.stop();
                         saved = s->files.value(0)->localPath.value_or(QString());
                         done->complete(true);
                     });
    // Dialled last, when all the handlers are connected, so that neither the connection nor an
    // offer following it closely is missed.
    launch(connections.reconnect(sender));
    const bool complete = co_await done->wait();
    (idle ? *idle : Idle()).print("last_ns", lastNs);
    lateness.print("late");
    idleLateness.print("idle_late");
    std::printf("bytes=%lld\n", qint64(QFileInfo(saved).size()));
    std::fflush(stdout);
    if (!complete)
        co_return fail("the link closed before the file was saved");
    co_await connections.closeAll();
    co_return 0;
}

// ---------------------------------------------------------------------------------------------
// The format's own cost: the work the wire format asks for per 1 MiB chunk, each piece measured
// alone in this process, in thread CPU time (so that another process taking the core does not
// count). With one core per side, the slower side's sum is the fastest any program speaking the
// format can go: the two-core limit.

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr int kPrimitiveReps = 32;
// Chunks written into fresh file space for the write's cost (256 MiB).
constexpr int kWriteReps = 256;

// The median thread CPU time of one call, in ms.
double timed(const std::function<void(int rep)> &work)
{
    std::vector<double> ms;
    for (int rep = 0; rep < kPrimitiveReps; ++rep) {
        const qint64 start = threadCpuNs();
        work(rep);
        ms.push_back((threadCpuNs() - start) / 1e6);
    }
    return median(ms);
}

// The mean thread CPU time of one call over reps calls, in ms: for work whose cost comes in
// bursts that every call pays its share of (the kernel taking fresh pages for a file's data,
// the host backing them in a virtual machine), which a median would leave out.
double timedMean(int reps, const std::function<void(int rep)> &work)
{
    const qint64 start = threadCpuNs();
    for (int rep = 0; rep < reps; ++rep)
        work(rep);
    return (threadCpuNs() - start) / 1e6 / reps;
}

struct Primitives
{
    double read = 0, encode = 0, seal = 0, send = 0;      // the sender, ms per chunk
    double receive = 0, open = 0, decode = 0, write = 0;  // the receiver
    double sender() const { return read + encode + seal + send; }
    double receiver() const { return receive + open + decode + write; }
    double limitMBps() const { return kChunk / kMB / (std::max(sender(), receiver()) / 1e3); }
};

// A loopback TCP stream of lines: each side's CPU time per line, the sender writing whole lines
// and the receiver taking them into a line-sized buffer (the one copy out of the kernel).
std::optional<std::pair<double, double>> streamCost(const QByteArray &line)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        ::close(listener);
        return std::nullopt;
    }
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(out);
        ::close(listener);
        return std::nullopt;
    }
    const int in = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int lines = kPrimitiveReps * 2;
    double receiveMs = 0;
    std::thread reader([&] {
        QByteArray buffer(line.size(), Qt::Uninitialized);
        const qint64 start = threadCpuNs();
        qint64 total = qint64(lines) * line.size();
        while (total > 0) {
            qint64 filled = 0;
            while (filled < line.size() && total > 0) {
                const ssize_t got = ::recv(in, buffer.data() + filled, size_t(std::min<qint64>(line.size() - filled, total)), 0);
                if (got <= 0)
                    return;
                filled += got;
                total -= got;
            }
        }
        receiveMs = (threadCpuNs() - start) / 1e6 / lines;
    });
    const qint64 start = threadCpuNs();
    bool sent = true;
    for (int i = 0; i < lines && sent; ++i)
        for (qint64 done = 0; done < line.size() && sent;) {
            const ssize_t put = ::send(out, line.constData() + done, size_t(line.size() - done), MSG_NOSIGNAL);
            sent = put > 0;
            done += std::max<ssize_t>(put, 0);
        }
    const double sendMs = (threadCpuNs() - start) / 1e6 / lines;
    ::shutdown(out, SHUT_WR);
    reader.join();
    ::close(out);
    ::close(in);
    if (!sent || receiveMs <= 0)
        return std::nullopt;
    return std::pair(sendMs, receiveMs);
}

std::optional<Primitives> measurePrimitives(const QString &source, const QString &scratch)
{
    const CryptoService crypto;
    const SessionKey key = SessionKey::fromText(crypto.generateSessionKey()).value();
    const int file = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    const int sink = ::open(QFile::encodeName(scratch).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || sink < 0)
        return std::nullopt;
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    const qint64 length = QFileInfo(source).size();
    QByteArray bytes(kChunk, Qt::Uninitialized), inner, line, decoded;
    Primitives p;
    bool ok = true;
    p.read = timed([&](int rep) {
        const qint64 offset = (rep * kChunk) % std::max<qint64>(kChunk, length - kChunk);
        ok = ok && ::pread(file, bytes.data(), size_t(kChunk), offset) == kChunk;
    });
    // The inner message's text: its fields, then the data as Base64.
    p.encode = timed([&](int) {
        inner.clear();
        inner.append("{\"type\":\"FILE_CHUNK\",\"payload\":{\"transferId\":\"").append(id)
            .append("\",\"fileId\":\"").append(id).append("\",\"offset\":0,\"data\":\"");
        base64::encodeAppend(bytes, inner);
        inner.append("\"}}");
    });
    // AES-256-GCM under the session key, and the envelope's Base64 around it.
    p.seal = timed([&](int) {
        line.clear();
        line.append("{\"enc\":\"");
        ok = ok && crypto.seal(inner, key, line);
        line.append("\"}\n");
    });
    QByteArray plain;
    p.open = timed([&](int) {
        Result<QByteArray> opened = crypto.open(QByteArrayView(line).sliced(8, line.size() - 11), key);
        ok = ok && opened.ok();
        if (opened.ok())
            plain = std::move(opened.value());
    });
    p.decode = timed([&](int) {
        const QByteArrayView text(plain);
        const qsizetype at = text.indexOf("\"data\":\"") + 8;
        ok = ok && base64::decodeStrictInto(text.sliced(at, text.indexOf('"', at) - at), decoded);
    });
    p.write = timedMean(kWriteReps, [&](int rep) {
        ok = ok && ::pwrite(sink, decoded.constData(), size_t(decoded.size()), qint64(rep) * kChunk) == decoded.size();
    });
    ::close(file);
    ::close(sink);
    QFile::remove(scratch);
    const std::optional<std::pair<double, double>> stream = streamCost(line);
    if (!ok || !stream || decoded != bytes)
        return std::nullopt;
    std::tie(p.send, p.receive) = *stream;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Zipping

int zipRole(const QString &folder)
{
    // Runs in a process of its own, so the peak it reports contains neither the driver's memory
    // nor the writing of the test folder.
    platform::FolderPaths paths;
    FolderZipper zipper(paths);
    const Idle idle;
    const qint64 firstNs = nowNs();
    const Result<std::optional<TransferFilePtr>> zipped = QCoro::waitFor(zipper.zipFolder(folder));
    const qint64 lastNs = nowNs();
    // Two outcomes count as failure: an error, and a success that carries no file.
    if (!zipped || !zipped.value())
        return fail("the folder was not zipped");
    idle.print("last_ns", lastNs);
    std::printf("first_ns=%lld zip_bytes=%lld\n", firstNs, (*zipped.value())->fileSize);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Driver

double memoryMB(const Fields &f)
{
    // Both fields are in KiB while the report uses MB of 10^6 bytes: a difference of 50,000 KiB
    // becomes 51.2 MB.
    return (f.at("peak_kib") - f.at("idle_kib")) * 1024 / kMB;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// What the runs with the window measured, each a value per run.
struct WindowRuns
{
    std::vector<double> mbps, windowMB, senderMB, p50, p99, worst, stallShare, idleP99;
};

// One run into the window: the sender listens first, the window dials it.
bool windowRun(const QString &source, const QString &inbox, const QString &key, const QByteArray &digest,
               qint64 mib, WindowRuns &runs)
{
    ::sync();
    const auto [out, in] = runPair({QStringLiteral("send-listen"), source, key}, [&](QString first) {
        const QStringList portAndId = first.split(QStringLiteral(" id="));
        return QStringList{QStringLiteral("window-receive"), portAndId.value(0), portAndId.value(1), key, inbox};
    }, kChildLimitMs, kWaitMs);
    const QString saved = QDir(inbox).filePath(QStringLiteral("source.bin"));
    const bool same = sha256Of(saved) == digest;
    QFile::remove(saved);
    if (!in.at("ok") || !out.at("ok") || !same)
        return false;
    runs.mbps.push_back(mib * kChunk / kMB / ((in.at("last_ns") - out.at("first_ns")) / 1e9));
    runs.windowMB.push_back(memoryMB(in));
    runs.senderMB.push_back(memoryMB(out));
    runs.p50.push_back(in.at("late_p50_ms"));
    runs.p99.push_back(in.at("late_p99_ms"));
    runs.worst.push_back(in.at("late_max_ms"));
    runs.stallShare.push_back(in.at("late_stall_share"));
    runs.idleP99.push_back(in.at("idle_late_p99_ms"));
    return true;
}

double worstOf(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

double bestOf(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

int runBenchmark(qint64 mib, int runs, qint64 zipMib, bool window, const QString &compare)
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source.bin"));
    const QString inbox = work.filePath(QStringLiteral("inbox"));
    QDir().mkpath(inbox);
    std::printf("transfer_bench: one %lld MiB file, %d runs; MB = 10^6 bytes; load average %s\n", mib, runs,
                loadAverage().constData());
    std::fflush(stdout);
    if (!work.isValid() || !writeData(source, mib * kChunk, 0.0))
        return fail("cannot write the source file");
    const QByteArray digest = sha256Of(source);
    const QString key = CryptoService().generateSessionKey();
    std::vector<double> service, limits, shares, receiverMB, senderMB, receiverCpu, windowShares;
    std::vector<double> otherService, otherShares, otherCpu;
    std::vector<double> loopCpu, linkCpu, filesCpu; // each receiver thread against its primitives
    WindowRuns windowed;
    for (int run = 1; run <= runs; ++run) {
        const std::optional<Primitives> p = measurePrimitives(source, work.filePath(QStringLiteral("scratch.bin")));
        if (!p)
            return fail("the format's primitives could not be measured");
        limits.push_back(p->limitMBps());
        std::printf("  run %d: per chunk, sender: read %.3f + Base64 and JSON %.3f + seal %.3f + TCP %.3f = %.3f ms; "
                    "receiver: TCP %.3f + open %.3f + Base64 %.3f + write %.3f = %.3f ms; two-core limit %.1f MB/s\n",
                    run, p->read, p->encode, p->seal, p->send, p->sender(), p->receive, p->open, p->decode, p->write,
                    p->receiver(), limits.back());
        if (window && !windowRun(source, inbox, key, digest, mib, windowed))
            return fail("a run with the window failed or its copy differs from the source");
        ::sync(); // each measurement starts without dirty pages of the one before
        const auto [in, out] = runPair({QStringLiteral("receive"), inbox}, [&](QString port) {
            return QStringList{QStringLiteral("send"), port, source};
        }, kChildLimitMs, kWaitMs);
        const QString saved = QDir(inbox).filePath(QStringLiteral("source.bin"));
        const bool same = sha256Of(saved) == digest;
        QFile::remove(saved);
        if (!in.at("ok") || !out.at("ok") || !same)
            return fail("a run failed or a copy differs from the source");
        const double seconds = (in.at("last_ns") - out.at("first_ns")) / 1e9;
        service.push_back(mib * kChunk / kMB / seconds);
        shares.push_back(service.back() / limits.back());
        receiverMB.push_back(memoryMB(in));
        senderMB.push_back(memoryMB(out));
        // The receiver's whole process (every thread) per chunk, against its side's primitives.
        receiverCpu.push_back(in.at("cpu_ms") / double(mib) / p->receiver());
        std::printf("         service %.2f s = %.1f MB/s = %.2f of the limit | receiver CPU %.2f x its primitives | "
                    "memory above idle: receiver +%.1f MB, sender +%.1f MB | SHA-256 equal\n",
                    seconds, service.back(), shares.back(), receiverCpu.back(), receiverMB.back(), senderMB.back());
        // Where the receiver's time goes, thread by thread, against the primitives each one does.
        const auto perChunk = [&](const char *field) { return in.at(field) / double(mib); };
        loopCpu.push_back(perChunk("cpu_loop_ms") / p->receive);
        linkCpu.push_back(perChunk("cpu_link_ms") / (p->open + p->decode));
        filesCpu.push_back(perChunk("cpu_files_ms") / p->write);
        std::printf("         receiver per chunk: event loop %.3f ms (TCP %.3f), link worker %.3f ms (open and "
                    "Base64 %.3f), file worker %.3f ms (write %.3f); page faults: "
                    "receiver %.1f, sender %.1f\n",
                    perChunk("cpu_loop_ms"), p->receive, perChunk("cpu_link_ms"), p->open + p->decode,
                    perChunk("cpu_files_ms"), p->write, perChunk("faults"), out.at("faults") / double(mib));
        if (!compare.isEmpty()) {
            ::sync();
            const auto [otherIn, otherOut] = runPair({QStringLiteral("receive"), inbox}, [&](QString port) {
                return QStringList{QStringLiteral("send"), port, source};
            }, kChildLimitMs, kWaitMs, compare);
            const bool otherSame = sha256Of(saved) == digest;
            QFile::remove(saved);
            if (!otherIn.at("ok") || !otherOut.at("ok") || !otherSame)
                return fail("a run of the other build failed or its copy differs from the source");
            const double otherSeconds = (otherIn.at("last_ns") - otherOut.at("first_ns")) / 1e9;
            otherService.push_back(mib * kChunk / kMB / otherSeconds);
            otherShares.push_back(otherService.back() / limits.back());
            otherCpu.push_back(otherIn.at("cpu_ms") / double(mib) / p->receiver());
            std::printf("         other build %.2f s = %.1f MB/s = %.2f of the limit | receiver CPU %.2f x its primitives\n",
                        otherSeconds, otherService.back(), otherShares.back(), otherCpu.back());
        }
        if (window) {
            windowShares.push_back(windowed.mbps.back() / limits.back());
            std::printf("         window %.1f MB/s = %.2f of the limit | main loop late p50 %.2f ms, p99 %.2f ms, "
                        "max %.2f ms, %.2f %% of the time in stalls over %.0f ms (idle window p99 %.2f ms) | memory "
                        "above idle: window +%.1f MB, sender +%.1f MB | SHA-256 equal\n",
                        windowed.mbps.back(), windowShares.back(), windowed.p50.back(), windowed.p99.back(),
                        windowed.worst.back(), windowed.stallShare.back() * 100, kStallMs, windowed.idleP99.back(),
                        windowed.windowMB.back(), windowed.senderMB.back());
        }
        std::fflush(stdout);
    }
    std::printf("\n%d runs (min / median / max); load average at the end %s\n", runs, loadAverage().constData());
    const auto spread = [](const std::vector<double> &v) {
        return QByteArray::number(bestOf(v), 'f', 2) + " / " + QByteArray::number(median(v), 'f', 2) + " / "
             + QByteArray::number(worstOf(v), 'f', 2);
    };
    std::printf("  two-core limit of the format    %s MB/s\n", spread(limits).constData());
    std::printf("  file data through the service   %s MB/s (first request to saved file)\n", spread(service).constData());
    std::printf("  share of the limit              %s\n", spread(shares).constData());
    std::printf("  receiver CPU / its primitives   %s\n", spread(receiverCpu).constData());
    std::printf("    event loop / TCP              %s\n", spread(loopCpu).constData());
    std::printf("    link worker / open and Base64 %s\n", spread(linkCpu).constData());
    std::printf("    file worker / write           %s\n", spread(filesCpu).constData());
    std::printf("  peak memory above idle          receiver +%.1f MB, sender +%.1f MB (medians)\n",
                median(receiverMB), median(senderMB));
    std::printf("  >= %.0f MB/s: %s; share >= %.1f: %s; receiver CPU <= %.1fx: %s; each end < %.0f MB above idle: %s\n",
                kGoalMBps, verdict(median(service) >= kGoalMBps), kGoalShare, verdict(median(shares) >= kGoalShare),
                kGoalReceiverCpu, verdict(median(receiverCpu) <= kGoalReceiverCpu), kGoalMemoryMB,
                verdict(median(receiverMB) < kGoalMemoryMB && median(senderMB) < kGoalMemoryMB));
    if (!compare.isEmpty()) {
        std::printf("  the other build (%s)\n", qPrintable(compare));
        std::printf("    file data                     %s MB/s\n", spread(otherService).constData());
        std::printf("    share of the limit            %s\n", spread(otherShares).constData());
        std::printf("    receiver CPU / its primitives %s\n", spread(otherCpu).constData());
    }
    if (window) {
        const double p99 = median(windowed.p99), worst = worstOf(windowed.worst);
        std::printf("  with the window (transfer screen open, platform %s)\n",
                    qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "offscreen"
                                                                   : qgetenv("QT_QPA_PLATFORM").constData());
        std::printf("    file data                     %s MB/s\n", spread(windowed.mbps).constData());
        std::printf("    share of the limit            %s\n", spread(windowShares).constData());
        std::printf("    main loop lateness p99        %s ms\n", spread(windowed.p99).constData());
        std::printf("    main loop lateness max        %s ms\n", spread(windowed.worst).constData());
        std::vector<double> stallPercent;
        for (double share : windowed.stallShare)
            stallPercent.push_back(share * 100);
        std::printf("    time in stalls over %.0f ms     %s %%\n", kStallMs, spread(stallPercent).constData());
        std::printf("    the same p99, window idle     %s ms (2 s before the transfer)\n",
                    spread(windowed.idleP99).constData());
        std::printf("    peak memory above idle        window +%.1f MB, sender +%.1f MB (medians)\n",
                    median(windowed.windowMB), median(windowed.senderMB));
        std::printf("    p99 <= %.0f ms: %s; max <= %.0f ms: %s; each end < %.0f MB above idle: %s\n",
                    kGoalLatenessP99Ms, verdict(p99 <= kGoalLatenessP99Ms), kGoalLatenessMaxMs,
                    verdict(worst <= kGoalLatenessMaxMs), kGoalMemoryMB,
                    verdict(median(windowed.windowMB) < kGoalMemoryMB && median(windowed.senderMB) < kGoalMemoryMB));
    }
    QFile::remove(source);

    if (zipMib > 0) {
        const QString folder = work.filePath(QStringLiteral("Folder"));
        QDir().mkpath(folder + QStringLiteral("/sub"));
        const qint64 files = std::max<qint64>(1, zipMib / 128);
        for (qint64 i = 0; i < files; ++i)
            if (!writeData(QStringLiteral("%1/%2/part%3.bin").arg(folder, i % 2 ? QStringLiteral("sub") : QString()).arg(i),
                           zipMib * kChunk / files, 0.5))
                return fail("cannot write the folder");
        QProcess zipper;
        zipper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        zipper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--role"), QStringLiteral("zip"), folder});
        const Fields zipped = finish(zipper, kChildLimitMs);
        if (!zipped.at("ok"))
            return fail("the zipping failed");
        const double seconds = (zipped.at("last_ns") - zipped.at("first_ns")) / 1e9;
        std::printf("\nZipping a %lld MiB folder (%lld files, half of each MiB random): %.1f s = %.1f MB/s, "
                    "ZIP %.0f MB, peak memory above idle +%.1f MB: %s\n",
                    zipMib, files, seconds, zipMib * kChunk / kMB / seconds, zipped.at("zip_bytes") / kMB,
                    memoryMB(zipped), verdict(memoryMB(zipped) < kGoalMemoryMB));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    tarvex::tuneAllocatorForLargeMessages(); // as the application does
    const bool windowRole = argc > 2 && std::strcmp(argv[2], "window-receive") == 0;
    if (windowRole) {
        prepareWindowProcess();
        QGuiApplication app(argc, argv);
        const QStringList args = QCoreApplication::arguments();
        WindowHost host;
        host.paths.setDownloadsDir(args.value(6));
        if (!host.start())
            return fail("the application could not start");
        return QCoro::waitFor(windowReceive(&host, quint16(args.value(3).toUInt()), args.value(4), args.value(5)));
    }
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString role = args.value(1) == QLatin1String("--role") ? args.value(2) : QString();
    if (role == QLatin1String("receive") || role == QLatin1String("send")) {
        const bool receiving = role == QLatin1String("receive");
        End end(receiving ? 0 : quint16(args.value(3).toUInt()), receiving ? args.value(3) : QString());
        if (!end.start())
            return fail("the link could not start");
        if (!receiving)
            return QCoro::waitFor(sendFile(&end, args.value(4),
                                           DiscoveredDevice{QStringLiteral("bench-receiver"), QStringLiteral("Receiver"),
                                                            QStringLiteral("linux"), QStringLiteral("127.0.0.1"), {}}));
        end.connections->onPinApproval = [](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> { co_return true; };
        std::printf("port=%u\n", end.connections->listeningPort());
        std::fflush(stdout);
        return QCoro::waitFor(receiveFile(&end));
    }
    if (role == QLatin1String("send-listen")) {
        // Whoever dials with the run's key is taken for the paired window.
        End end(0, QString());
        if (!end.start())
            return fail("the link could not start");
        const QString key = args.value(4);
        end.connections->deviceLookup = [key](const QString &id) {
            return std::optional(Device{id, QStringLiteral("Window"), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                                        0, key, QDateTime::currentDateTime()});
        };
        std::printf("port=%u id=%s\n", end.connections->listeningPort(), qPrintable(end.identity.deviceId()));
        std::fflush(stdout);
        return QCoro::waitFor(sendFile(&end, args.value(3), std::nullopt));
    }
    if (role == QLatin1String("zip"))
        return zipRole(args.value(3));
    const qsizetype mibAt = args.indexOf(QStringLiteral("--mib"));
    const qsizetype runsAt = args.indexOf(QStringLiteral("--runs"));
    const qsizetype zipAt = args.indexOf(QStringLiteral("--zip-mib"));
    const bool window = args.contains(QStringLiteral("--window"));
    const qsizetype compareAt = args.indexOf(QStringLiteral("--compare"));
    const QString compare = compareAt > 0 ? args.value(compareAt + 1) : QString();
    const qint64 mib = mibAt > 0 ? args.value(mibAt + 1).toLongLong() : 1024;
    const int runs = runsAt > 0 ? args.value(runsAt + 1).toInt() : kDefaultRuns;
    const qint64 zipMib = zipAt > 0 ? args.value(zipAt + 1).toLongLong() : 2048;
    if (mib <= 0 || runs <= 0 || zipMib < 0
        || (compareAt > 0 && compare.isEmpty())
        || args.size() != 1 + 2 * (mibAt > 0) + 2 * (runsAt > 0) + 2 * (zipAt > 0) + window + 2 * (compareAt > 0)) {
        std::fprintf(stderr, "Usage: %s [--mib N] [--runs R] [--zip-mib M] [--window] [--compare PROGRAM]\n", argv[0]);
        return 2;
    }
    return runBenchmark(mib, runs, zipMib, window, compare);
}
