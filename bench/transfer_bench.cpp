// How fast one large file goes from one process to another through the file-transfer service,
// how much memory each end needs above its idle level, and how much a folder zipping needs.
//
//   transfer_bench [--mib N] [--zip-mib M] [--window]
//       three runs of an N MiB file (default 1024), then one zipping of an M MiB folder (default
//       2048; 0: none). With --window each run also receives the file in the real application,
//       offscreen, with the transfer screen open: the same throughput, the main loop's lateness
//       (a 4 ms repeating timer: how much later than 4 ms after the previous tick each tick came,
//       from the offer to the saved file) and the window's memory above its idle level.
//
// A run pairs a fresh receiver and sender (this program again, with --role) by PIN through real
// ConnectionService and FileTransferService instances on loopback; the time runs from the
// sender's first request to the receiver's saved file. The baseline, measured in the same run,
// does only the work the wire format itself asks for: positioned reads of 1 MiB, Base64, the
// JSON text, AES-GCM sealing into the {"enc":...} line, a blocking socket, and back: opening
// the envelope, finding the data, Base64 decoding and positioned writes to a file.
// MB is 10^6 bytes.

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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

namespace {

using namespace tarvex;
using namespace tarvex::bench;

// The MiB counts given as arguments are multiplied by this constant, so they are true MiB only
// while the service's chunk is 1 MiB. The baseline reads, seals and writes in pieces of the same
// size, which keeps its number of messages equal to the number of chunks in the file.
constexpr qint64 kChunk = FileTransferService::kChunkBytes;
constexpr int kRuns = 3;
constexpr int kChildLimitMs = 900'000;
constexpr int kWaitMs = 30'000;
constexpr double kMB = 1e6;
// The goals only choose between "met" and "NOT met" in the report. A missed goal leaves the exit
// status at 0, while a failed run or a copy that differs from the source makes it 1.
constexpr double kGoalMBps = 100.0;
constexpr double kGoalRatio = 0.6;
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
        // A precise timer aims at millisecond accuracy. A coarse one may move its ticks by itself,
        // and that shift would be counted as lateness of the loop.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = nowNs();
            // Ticks 21 ms apart give 17 ms of lateness, and ticks 3.5 ms apart give 0 rather than
            // a negative value. Qt does not make up for missed ticks, so one long stall appears as
            // one large sample, not as several small ones.
            m_lateMs.push_back(std::max(0.0, (now - m_lastNs) / 1e6 - kPeriodMs));
            m_lastNs = now;
        });
    }
    void start()
    {
        // Sets the reference for the first tick; without it that tick would be measured from zero
        // and give an enormous lateness.
        m_lastNs = nowNs();
        m_timer.start(kPeriodMs);
    }
    void stop() { m_timer.stop(); }
    // The prefix becomes part of each field name, as in late_p99_ms and idle_late_p99_ms, which
    // windowRun() looks up by exactly these names. The trailing space lets the next print continue
    // on the same line.
    void print(const char *prefix) const
    {
        std::printf("%s_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f %s_ticks=%zu ", prefix, percentile(m_lateMs, 0.5),
                    prefix, percentile(m_lateMs, 0.99), prefix, percentile(m_lateMs, 1.0), prefix, m_lateMs.size());
    }

private:
    QTimer m_timer;
    qint64 m_lastNs = 0;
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
// The baseline: the same wire lines, made and taken apart with nothing else around them

bool writeAll(int fd, const char *data, qint64 size)
{
    // send() may take only part of the data when the socket's buffer is full, so the rest is
    // offered again from where it stopped. MSG_NOSIGNAL turns a connection closed by the other
    // side into an error return instead of a SIGPIPE that would kill the process.
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        data += put;
        size -= put;
    }
    return true;
}

int baseSend(quint16 port, const QString &path, const QString &keyText)
{
    const CryptoService crypto;
    const SessionKey key = SessionKey::fromText(keyText).value();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail("the baseline sender could not connect");
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    const qint64 length = QFileInfo(path).size();
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    QByteArray bytes(kChunk, Qt::Uninitialized), inner, line;
    // The clock starts once the socket is connected and the file is open, just as the service's
    // time starts after pairing.
    const qint64 firstNs = nowNs();
    for (qint64 offset = 0; offset < length; offset += kChunk) {
        const qint64 size = std::min(kChunk, length - offset);
        // A short read counts as a failure, so the file must keep its length during the run. Only
        // the last piece may be smaller than a chunk, and size already allows for that.
        if (::pread(file, bytes.data(), size_t(size), offset) != size)
            return fail("the baseline could not read");
        inner.clear();
        // The JSON is put together by hand without escaping, which works because a UUID, a number
        // and Base64 contain no quote or backslash. The order of the fields is fixed:
        // baseReceive() finds the offset by the comma after it and the data by its closing quote.
        inner.append("{\"type\":\"FILE_CHUNK\",\"payload\":{\"transferId\":\"").append(id)
            .append("\",\"fileId\":\"").append(id).append("\",\"offset\":")
            .append(QByteArray::number(offset)).append(",\"data\":\"");
        base64::encodeAppend(QByteArrayView(bytes.constData(), size), inner);
        inner.append("\"}}");
        line.clear();
        line.append("{\"enc\":\"");
        // The sealed text is appended after the opening text already in line, and the closing
        // characters follow. It must contain no newline, because the receiver splits the stream at
        // '\n'.
        crypto.seal(inner, key, line);
        line.append("\"}\n");
        if (!writeAll(fd, line.constData(), line.size()))
            return fail("the baseline could not send");
    }
    ::shutdown(fd, SHUT_WR);
    // Shutting down only the sending direction lets the receiver see the end of the stream, finish
    // writing and close its side, which in turn ends this recv(). Closing at once would let this
    // process exit before the file is written.
    char byte;
    (void)::recv(fd, &byte, 1, 0); // the receiver closes once the file is written
    ::close(fd);
    ::close(file);
    std::printf("first_ns=%lld\n", firstNs);
    return 0;
}

int baseReceive(const QString &outPath, const QString &keyText)
{
    const CryptoService crypto;
    const SessionKey key = SessionKey::fromText(keyText).value();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address still has port 0, so the kernel picks a free one and getsockname() reads it back
    // for the sender.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return fail("the baseline receiver could not listen");
    std::printf("port=%u\n", ntohs(address.sin_port));
    // Output to a pipe is held back until flushed, and the driver needs this port to start the
    // sender. Without the flush both sides would wait, as accept() comes next.
    std::fflush(stdout);
    const int fd = ::accept(listener, nullptr, nullptr);
    const int file = ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QByteArray buffer(4 << 20, Qt::Uninitialized), data;
    qsizetype filled = 0;
    qint64 bytes = 0;
    const QByteArrayView head("{\"enc\":\""), dataKey("\"data\":\""), offsetKey("\"offset\":");
    for (;;) {
        // Keeps at least 1 MiB free for each read. With 3.5 MiB of an unfinished line in the 4 MiB
        // buffer only 0.5 MiB is left, so it grows to 8 MiB. Doubling makes room for a line of any
        // length, and resize() keeps the bytes already received.
        if (buffer.size() - filled < (1 << 20))
            buffer.resize(buffer.size() * 2);
        const ssize_t got = ::recv(fd, buffer.data() + filled, size_t(buffer.size() - filled), 0);
        // The end of the stream and a receive error both end the loop. A copy cut short this way
        // is caught by the driver's SHA-256 comparison.
        if (got <= 0)
            break;
        filled += got;
        qsizetype start = 0;
        // Handles each complete line in the buffer. When no further newline is found, start points
        // at the first byte of the unfinished line, or equals filled if nothing is left over.
        for (qsizetype end; (end = QByteArrayView(buffer).first(filled).indexOf('\n', start)) >= 0; start = end + 1) {
            const QByteArrayView line = QByteArrayView(buffer).sliced(start, end - start);
            // Cuts off the 8 characters before the sealed text and the 2 after it, so a line of
            // 110 characters yields 100. The view points into buffer, which is not resized until
            // all its complete lines are done.
            const Result<QByteArray> plain = crypto.open(line.sliced(head.size(), line.size() - head.size() - 2), key);
            if (!plain)
                return fail("the baseline could not open a line");
            const QByteArrayView text(plain.value());
            // Plain searches replace a JSON parser because the only input is what baseSend()
            // writes, with each key present and the offset before the data. Other messages would
            // not be understood here.
            const qsizetype at = text.indexOf(dataKey) + dataKey.size();
            const qsizetype offsetAt = text.indexOf(offsetKey) + offsetKey.size();
            const qint64 offset = text.sliced(offsetAt, text.indexOf(',', offsetAt) - offsetAt).toLongLong();
            // The data goes to the offset named in the message, not to the current file position,
            // and a partial write counts as a failure.
            if (!base64::decodeStrictInto(text.sliced(at, text.indexOf('"', at) - at), data)
                || ::pwrite(file, data.constData(), size_t(data.size()), offset) != data.size())
                return fail("the baseline could not write");
            bytes += data.size();
        }
        // Moves the unfinished line to the front so that the next read continues it. With
        // 5,000,000 bytes filled and start at 3,700,000, the last 1,300,000 are moved. The two
        // ranges may overlap, which memmove allows and memcpy does not.
        std::memmove(buffer.data(), buffer.constData() + start, size_t(filled - start));
        filled -= start;
    }
    ::close(file);
    // Read after the file is closed but before the socket is, so the sender's exit, which waits
    // for that close, is not timed.
    const qint64 lastNs = nowNs();
    ::close(fd);
    std::printf("last_ns=%lld bytes=%lld\n", lastNs, bytes);
    return 0;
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

// One run into the window: the sender listens first, the window dials it.
bool windowRun(const QString &source, const QString &inbox, const QString &key, const QByteArray &digest,
               qint64 mib, std::vector<double> &mbps, std::vector<double> &windowMB,
               std::vector<double> &senderMB, std::vector<double> &p50, std::vector<double> &p99,
               std::vector<double> &worst, std::vector<double> &idleP99)
{
    ::sync();
    // The sender is the first process here, so the pair comes back as (out, in), the reverse of
    // the other runs. Its first line gives the port and the id together: "40123 id=abc" is split
    // into "40123" and "abc", which the window needs to store the sender before dialling it.
    const auto [out, in] = runPair({QStringLiteral("send-listen"), source, key}, [&](QString first) {
        const QStringList portAndId = first.split(QStringLiteral(" id="));
        return QStringList{QStringLiteral("window-receive"), portAndId.value(0), portAndId.value(1), key, inbox};
    }, kChildLimitMs, kWaitMs);
    const QString saved = QDir(inbox).filePath(QStringLiteral("source.bin"));
    const bool same = sha256Of(saved) == digest;
    // Removed even when the run failed, because the windowless run that follows receives a file of
    // the same name into the same folder.
    QFile::remove(saved);
    if (!in.at("ok") || !out.at("ok") || !same)
        return false;
    // 1024 MiB is 1073.7 MB, so a transfer of 4 s gives 268.4 MB/s. The two stamps come from
    // different processes, so nowNs() has to read a clock that both share.
    mbps.push_back(mib * kChunk / kMB / ((in.at("last_ns") - out.at("first_ns")) / 1e9));
    windowMB.push_back(memoryMB(in));
    senderMB.push_back(memoryMB(out));
    p50.push_back(in.at("late_p50_ms"));
    p99.push_back(in.at("late_p99_ms"));
    worst.push_back(in.at("late_max_ms"));
    idleP99.push_back(in.at("idle_late_p99_ms"));
    return true;
}

int runBenchmark(qint64 mib, qint64 zipMib, bool window)
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source.bin"));
    const QString inbox = work.filePath(QStringLiteral("inbox"));
    QDir().mkpath(inbox);
    std::printf("transfer_bench: one %lld MiB file, %d runs; MB = 10^6 bytes\n", mib, kRuns);
    std::fflush(stdout);
    // Fully random content, so no layer can gain speed by compressing it.
    if (!work.isValid() || !writeData(source, mib * kChunk, 0.0))
        return fail("cannot write the source file");
    const QByteArray digest = sha256Of(source);
    // One key serves all the window and baseline runs. The windowless service runs do not use it,
    // as they pair by PIN.
    const QString key = CryptoService().generateSessionKey();
    std::vector<double> service, baseline, ratios, receiverMB, senderMB;
    std::vector<double> windowed, windowRatios, windowMB, windowSenderMB, lateP50, lateP99, lateMax, idleP99;
    for (int run = 1; run <= kRuns; ++run) {
        // The window run comes first and appends its figures only on success, so the last entry of
        // each window list belongs to the same run as the last service figure when their ratio is
        // taken below.
        if (window && !windowRun(source, inbox, key, digest, mib, windowed, windowMB, windowSenderMB, lateP50,
                                 lateP99, lateMax, idleP99))
            return fail("a run with the window failed or its copy differs from the source");
        ::sync(); // each measurement starts without dirty pages of the one before
        // The receiver starts first because its port is needed for the sender's arguments. Service
        // and baseline alternate within each run, so that a slow spell of the machine tends to
        // affect both sides of the ratio.
        const auto [in, out] = runPair({QStringLiteral("receive"), inbox}, [&](QString port) {
            return QStringList{QStringLiteral("send"), port, source};
        }, kChildLimitMs, kWaitMs);
        const QString saved = QDir(inbox).filePath(QStringLiteral("source.bin"));
        const bool same = sha256Of(saved) == digest;
        QFile::remove(saved);
        const QString copy = work.filePath(QStringLiteral("baseline.bin"));
        ::sync();
        const auto [baseIn, baseOut] = runPair({QStringLiteral("base-receive"), copy, key}, [&](QString port) {
            return QStringList{QStringLiteral("base-send"), port, source, key};
        }, kChildLimitMs, kWaitMs);
        const bool baseSame = sha256Of(copy) == digest;
        QFile::remove(copy);
        if (!in.at("ok") || !out.at("ok") || !baseIn.at("ok") || !baseOut.at("ok") || !same || !baseSame)
            return fail("a run failed or a copy differs from the source");
        const double seconds = (in.at("last_ns") - out.at("first_ns")) / 1e9;
        const double baseSeconds = (baseIn.at("last_ns") - baseOut.at("first_ns")) / 1e9;
        service.push_back(mib * kChunk / kMB / seconds);
        baseline.push_back(mib * kChunk / kMB / baseSeconds);
        ratios.push_back(service.back() / baseline.back());
        receiverMB.push_back(memoryMB(in));
        senderMB.push_back(memoryMB(out));
        std::printf("  run %d: service %.2f s = %.1f MB/s | baseline %.2f s = %.1f MB/s | ratio %.2f | "
                    "memory above idle: receiver +%.1f MB, sender +%.1f MB | SHA-256 equal\n",
                    run, seconds, service.back(), baseSeconds, baseline.back(), ratios.back(),
                    receiverMB.back(), senderMB.back());
        if (window) {
            windowRatios.push_back(windowed.back() / service.back());
            std::printf("         window %.1f MB/s = %.2f of the windowless service | main loop late p50 %.2f ms, "
                        "p99 %.2f ms, max %.2f ms (idle window p99 %.2f ms) | memory above idle: window +%.1f MB, "
                        "sender +%.1f MB | SHA-256 equal\n",
                        windowed.back(), windowRatios.back(), lateP50.back(), lateP99.back(), lateMax.back(),
                        idleP99.back(),
                        windowMB.back(), windowSenderMB.back());
        }
        std::fflush(stdout);
    }
    // The two ratios printed below can differ. With service speeds 300, 200, 250 and baselines
    // 400, 400, 250, the medians give 250 / 400 = 0.625, while the ratios of the runs are 0.75,
    // 0.5 and 1.0, with median 0.75. The verdict uses the first.
    const double mbps = median(service), baseMbps = median(baseline);
    std::printf("\nMedians of %d runs\n", kRuns);
    std::printf("  file data through the service   %.1f MB/s (first request to saved file)\n", mbps);
    std::printf("  baseline of the same wire work  %.1f MB/s\n", baseMbps);
    std::printf("  ratio to the baseline           %.2f (of the medians); %.2f (median of each run's)\n",
                mbps / baseMbps, median(ratios));
    std::printf("  peak memory above idle          receiver +%.1f MB, sender +%.1f MB\n",
                median(receiverMB), median(senderMB));
    std::printf("  >= %.0f MB/s: %s; ratio >= %.1f: %s; each end < %.0f MB above idle: %s\n",
                kGoalMBps, verdict(mbps >= kGoalMBps), kGoalRatio, verdict(mbps / baseMbps >= kGoalRatio),
                kGoalMemoryMB, verdict(median(receiverMB) < kGoalMemoryMB && median(senderMB) < kGoalMemoryMB));
    if (window) {
        // The 99th percentile is a median over the runs, but the maximum is the worst of them all,
        // so a single long stall in any run is enough to miss that goal.
        const double p99 = median(lateP99), worst = *std::max_element(lateMax.begin(), lateMax.end());
        std::printf("  with the window (transfer screen open, offscreen)\n");
        std::printf("    file data                     %.1f MB/s, %.2f of the windowless run (median of each run's)\n",
                    median(windowed), median(windowRatios));
        std::printf("    main loop lateness            p50 %.2f ms, p99 %.2f ms (medians), max %.2f ms (worst run)\n",
                    median(lateP50), p99, worst);
        std::printf("    the same, window idle         p99 %.2f ms (median; 2 s before the transfer)\n",
                    median(idleP99));
        std::printf("    peak memory above idle        window +%.1f MB, sender +%.1f MB\n", median(windowMB),
                    median(windowSenderMB));
        std::printf("    p99 <= %.0f ms: %s; max <= %.0f ms: %s; ratio >= %.1f: %s; each end < %.0f MB above idle: %s\n",
                    kGoalLatenessP99Ms, verdict(p99 <= kGoalLatenessP99Ms), kGoalLatenessMaxMs,
                    verdict(worst <= kGoalLatenessMaxMs), kGoalWindowRatio,
                    verdict(median(windowRatios) >= kGoalWindowRatio), kGoalMemoryMB,
                    verdict(median(windowMB) < kGoalMemoryMB && median(windowSenderMB) < kGoalMemoryMB));
    }
    // Gives back the source's disk space before the folder and its ZIP are written.
    QFile::remove(source);

    if (zipMib > 0) {
        const QString folder = work.filePath(QStringLiteral("Folder"));
        QDir().mkpath(folder + QStringLiteral("/sub"));
        // Aims at files of about 128 MiB: 2048 gives 16 files of 128 MiB, and 300 gives 2 of 150
        // MiB. Below 128 the division gives 0, so the minimum of 1 keeps the folder from being
        // empty and the size below from being divided by zero.
        const qint64 files = std::max<qint64>(1, zipMib / 128);
        for (qint64 i = 0; i < files; ++i)
            if (!writeData(QStringLiteral("%1/%2/part%3.bin").arg(folder, i % 2 ? QStringLiteral("sub") : QString()).arg(i),
                           zipMib * kChunk / files, 0.5))
                return fail("cannot write the folder");
        QProcess zipper;
        // The child's error messages appear directly on the terminal, while its stdout stays
        // readable here for the fields.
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
    // The role is read from the raw arguments because the choice of application object depends on
    // it: a window needs QGuiApplication, the other roles only QCoreApplication, and a process can
    // have just one. prepareWindowProcess() also has to run before that object exists.
    const bool windowRole = argc > 2 && std::strcmp(argv[2], "window-receive") == 0;
    if (windowRole) {
        prepareWindowProcess();
        QGuiApplication app(argc, argv);
        const QStringList args = QCoreApplication::arguments();
        WindowHost host;
        // The arguments from index 3 on are the port, the sender's id, the key and the inbox, in
        // the order windowRun() lists them. The folder is set before start() so that the
        // application begins with it.
        host.paths.setDownloadsDir(args.value(6));
        if (!host.start())
            return fail("the application could not start");
        return QCoro::waitFor(windowReceive(&host, quint16(args.value(3).toUInt()), args.value(4), args.value(5)));
    }
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // A child is started as "--role", the role and then its own arguments from index 3, in the
    // order of the lists in runBenchmark() and windowRun(). An unknown role matches no branch and
    // ends at the usage message, since its argument count does not fit.
    const QString role = args.value(1) == QLatin1String("--role") ? args.value(2) : QString();
    if (role == QLatin1String("receive") || role == QLatin1String("send")) {
        const bool receiving = role == QLatin1String("receive");
        // Argument 3 means different things to the two ends: the receiver's is its inbox, the
        // sender's is the port to dial. That port reaches the connection through the config, not
        // through the device record below.
        End end(receiving ? 0 : quint16(args.value(3).toUInt()), receiving ? args.value(3) : QString());
        if (!end.start())
            return fail("the link could not start");
        if (!receiving)
            return QCoro::waitFor(sendFile(&end, args.value(4),
                                           DiscoveredDevice{QStringLiteral("bench-receiver"), QStringLiteral("Receiver"),
                                                            QStringLiteral("linux"), QStringLiteral("127.0.0.1"), {}}));
        // There is nobody to confirm the PIN, so each request is approved. This must be set before
        // the port is printed, because the driver starts the sender as soon as it reads the port.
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
        // Also set before the port is printed, so that the window cannot dial before its id can be
        // looked up.
        end.connections->deviceLookup = [key](const QString &id) {
            return std::optional(Device{id, QStringLiteral("Window"), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                                        0, key, QDateTime::currentDateTime()});
        };
        std::printf("port=%u id=%s\n", end.connections->listeningPort(), qPrintable(end.identity.deviceId()));
        std::fflush(stdout);
        return QCoro::waitFor(sendFile(&end, args.value(3), std::nullopt));
    }
    if (role == QLatin1String("base-receive"))
        return baseReceive(args.value(3), args.value(4));
    if (role == QLatin1String("base-send"))
        return baseSend(quint16(args.value(3).toUInt()), args.value(4), args.value(5));
    if (role == QLatin1String("zip"))
        return zipRole(args.value(3));
    const qsizetype mibAt = args.indexOf(QStringLiteral("--mib"));
    const qsizetype zipAt = args.indexOf(QStringLiteral("--zip-mib"));
    const bool window = args.contains(QStringLiteral("--window"));
    const qint64 mib = mibAt > 0 ? args.value(mibAt + 1).toLongLong() : 1024;
    const qint64 zipMib = zipAt > 0 ? args.value(zipAt + 1).toLongLong() : 2048;
    // The count catches unknown arguments and missing values: "--mib 512 --window" has 4
    // arguments, equal to 1 + 2 + 0 + 1, while "--mib" alone has 2 where 3 are required. A size
    // that is not a number reads as 0, which --mib refuses.
    if (mib <= 0 || zipMib < 0 || args.size() != 1 + 2 * (mibAt > 0) + 2 * (zipAt > 0) + window) {
        std::fprintf(stderr, "Usage: %s [--mib N] [--zip-mib M] [--window]\n", argv[0]);
        return 2;
    }
    return runBenchmark(mib, zipMib, window);
}
