// How fast file chunks cross the peer link between two processes on loopback, how much memory
// each end needs above its idle level, and where the time goes.
//
//   link_bench [--mib N] [--rcvbuf KiB]   three runs of N MiB of file data (default 512)
//
// A run pairs a fresh receiver and sender (this program again, with --role) by PIN through real
// ConnectionService instances and sends N FILE_CHUNK messages of 1 MiB along the application's
// own pipeline: the data handed over as a binary value, made into Base64 text with the sealing on
// the sending link's worker, and decoded on the receiving link's worker (as the chunk route
// asks) before its handler takes it on the event loop; then as many wire bytes
// cross a bare QTcpSocket pair, and each stage of one chunk is timed in this process. --rcvbuf
// caps the receiving end's kernel buffer (link and bare socket alike). MB is 10^6 bytes.

#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/connection_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "features/transfer/data/transfer_messages.h"
#include "util/allocator.h"
#include "util/base64.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>

namespace {

using namespace tarvex;
using namespace tarvex::bench;

// Shared by both ends: the sender makes chunks of this size, and the receiver counts a chunk of
// another decoded size as bad. At 1 MiB each, the chunk count equals the --mib figure, so one
// number serves as both.
constexpr qsizetype kChunkBytes = qsizetype(1) << 20;
constexpr int kRuns = 3;
constexpr int kStageRepeats = 50;
constexpr int kChildLimitMs = 600'000;
// Bounds each single blocking step of the bare-socket roles, such as one connect or one read, not
// the whole transfer. It is also handed to runPair beside the ten-minute limit.
constexpr int kWaitMs = 30'000;
constexpr double kMB = 1e6;
constexpr double kGoalMBps = 150.0;
constexpr double kGoalMemoryMB = 64.0;

// Returns 1 so that a role can end with "return fail(...)". The text goes to stderr because a
// child's stdout carries the name=value figures the driver works from.
int fail(const char *what)
{
    std::fprintf(stderr, "link_bench: %s\n", what);
    return 1;
}

QByteArray randomBytes(qsizetype size)
{
    // The fill below overwrites the whole buffer, so zeroing it first would be wasted work. The
    // size must fit in an int.
    QByteArray bytes(size, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(size));
    return bytes;
}

// The decoded data of a FILE_CHUNK as its route's handler gets it: a binary value when the
// link's worker decoded it, else the Base64 text the wire carries.
std::optional<qsizetype> chunkDataSize(const Json &payload)
{
    const auto data = payload.find("data");
    if (data == payload.end())
        return std::nullopt;
    if (data->is_binary())
        return qsizetype(data->get_binary().size());
    if (!data->is_string())
        return std::nullopt;
    const std::string &text = data->get_ref<const std::string &>();
    const std::optional<QByteArray> bytes = base64::decodeStrict(QByteArrayView(text.data(), qsizetype(text.size())));
    return bytes ? std::optional(bytes->size()) : std::nullopt;
}

// Accepted sockets inherit the listener's buffer size; 0 keeps the system's default.
void capReceiveBuffer(QTcpServer *server, int kib)
{
    const int bytes = kib * 1024;
    // SO_RCVBUF takes bytes, so 256 KiB becomes 262144. A null server is skipped. Call this before
    // a peer can connect, because an accepted socket takes its size from the listener.
    if (server && kib > 0)
        ::setsockopt(int(server->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// ---------------------------------------------------------------------------------------------
// The link's two ends, each with an in-memory keychain and its own temporary folders

struct LinkEnd
{
    explicit LinkEnd(quint16 peerPort)
    {
        ConnectionServiceConfig config;
        config.listenAddress = QHostAddress::LocalHost;
        // Port 0 lets the system pick a free port, so repeated runs don't collide; the receiving
        // role reads the real one back from listeningPort().
        config.listenPort = 0;
        config.peerPort = peerPort;
        service = std::make_unique<ConnectionService>(crypto, identity, config);
    }
    bool start()
    {
        // The order matters: the identity is built over the store, so the store must be open
        // first, and the service starts last. Each && stops the chain at the first failure.
        return paths.isValid() && QCoro::waitFor(store.init()).ok()
               && QCoro::waitFor(identity.init()).ok() && service->start().ok();
    }

    // Declaration order is part of the design. The store refers to the keychain and paths, the
    // identity to the store and device info, and the service to the crypto and identity. Members
    // are destroyed in reverse, so the service goes before what it was built on.
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Bench")};
    platform::FolderPaths paths;
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, deviceInfo};
    CryptoService crypto;
    std::unique_ptr<ConnectionService> service;
};

QCoro::Task<int> receiveChunks(ConnectionService *service, qint64 chunks)
{
    auto done = std::make_shared<OneShot<bool>>();
    QObject context; // the connections below end with this coroutine
    std::optional<Idle> idle;
    qint64 count = 0, bytes = 0, bad = 0, lastNs = 0;
    QObject::connect(service, &ConnectionService::connectedPeers, &context, [&](QStringList ids) {
        if (ids.isEmpty()) {
            done->complete(false);
        } else if (!idle) {
            idle.emplace();
            launch(service->sendTo(ids.first(), peerMessage("READY"))); // the sender starts
        }
    });
    // As the file-transfer service routes chunks: decoded on the link's worker first.
    service->route(
        "FILE_CHUNK", &context,
        [&](PeerMessage &m) {
            if (done->isCompleted())
                return;
            const std::optional<qsizetype> size = chunkDataSize(m.payload());
            bad += !size || *size != kChunkBytes;
            bytes += size.value_or(0);
            if (++count == chunks) {
                lastNs = nowNs();
                done->complete(true);
            }
        },
        transfer::kChunkData);
    const bool complete = co_await done->wait();
    (idle ? *idle : Idle()).print("last_ns", lastNs);
    std::printf("chunks=%lld bytes=%lld bad=%lld\n", count, bytes, bad);
    std::fflush(stdout);
    if (!complete)
        co_return fail("the link closed before every chunk arrived");
    co_await service->closeAll(); // the sender exits when the link ends
    co_return 0;
}

QCoro::Task<int> sendChunks(ConnectionService *service, qint64 chunks)
{
    auto ready = std::make_shared<OneShot<bool>>();
    auto ended = std::make_shared<OneShot<bool>>();
    QObject context;
    QObject::connect(service, &ConnectionService::message, &context, [=](const PeerMessage &m) {
        if (m.type() == QLatin1String("READY"))
            ready->complete(true);
    });
    QObject::connect(service, &ConnectionService::connectedPeers, &context, [=](QStringList ids) {
        if (ids.isEmpty() && ended->complete(true))
            ready->complete(false);
    });
    const DiscoveredDevice receiver{QStringLiteral("bench-receiver"), QStringLiteral("Receiver"),
                                    QStringLiteral("linux"), QStringLiteral("127.0.0.1"), {}};
    const std::optional<Device> paired =
        co_await service->pairWithPin(receiver, std::make_shared<OneShot<bool>>(), nullptr);
    if (!paired || !co_await ready->wait())
        co_return fail("pairing failed");
    QByteArray bytes = randomBytes(kChunkBytes);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Idle idle;
    const qint64 firstNs = nowNs();
    for (qint64 i = 0; i < chunks; ++i) {
        std::memcpy(bytes.data(), &i, sizeof i); // no two chunks alike
        // As the sending service makes it: the bytes as a binary value, Base64 on the worker.
        if (!co_await service->sendTo(paired->deviceId, transfer::chunkMessage(id, id, i * kChunkBytes, bytes)))
            co_return fail("the link closed while sending");
    }
    co_await ended->wait();
    idle.print("first_ns", firstNs);
    std::printf("\n");
    co_return 0;
}

// ---------------------------------------------------------------------------------------------
// The socket alone: the same bytes through QTcpSocket, with the link's high-water mark

int rawReceive(qint64 total, int rcvbufKiB)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return fail("the bare receiver could not listen");
    // Must come before the port is printed, because the sender can connect as soon as it is told
    // the port.
    capReceiveBuffer(&server, rcvbufKiB);
    std::printf("port=%u\n", server.serverPort());
    std::fflush(stdout);
    QTcpSocket *socket = server.waitForNewConnection(kWaitMs) ? server.nextPendingConnection()
                                                              : nullptr;
    qint64 got = 0;
    // Buffered bytes are checked before waiting, since waitForReadyRead reports new arrivals only
    // and could time out on data already here. The loop also ends on a timeout or a closed
    // connection.
    while (socket && got < total && (socket->bytesAvailable() || socket->waitForReadyRead(kWaitMs)))
        got += socket->readAll().size();
    // Also covers a sender that did not connect: got is then 0 and total is positive, so the
    // function returns before the null socket is used.
    if (got < total)
        return fail("the bare stream stalled");
    std::printf("last_ns=%lld\n", nowNs());
    socket->disconnectFromHost();
    return 0;
}

int rawSend(quint16 port, qint64 total, qsizetype lineBytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs))
        return fail("the bare sender could not connect");
    // Base64 text resembles what the link carries. Encoding n bytes yields about 4n/3 characters,
    // so there are enough to cut back to exactly n: 6 bytes give 8 characters, trimmed to 6.
    const QByteArray line = randomBytes(lineBytes).toBase64().left(lineBytes);
    const qint64 firstNs = nowNs();
    for (qint64 sent = 0; sent < total; sent += line.size()) {
        // The last write is trimmed to what remains: a total of 25 with 10-byte lines goes out as
        // 10, 10 and 5.
        socket.write(line.constData(), std::min<qint64>(line.size(), total - sent));
        // write() only queues the data. Draining down to the link's own limit keeps the queue from
        // growing to the whole stream and makes the two transfers comparable.
        while (socket.bytesToWrite() > PeerConnection::kWriteHighWater
               && socket.waitForBytesWritten(kWaitMs)) {
        }
    }
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kWaitMs)) {
    }
    // Holds the socket open until the receiver, having read everything, disconnects.
    socket.waitForDisconnected(kWaitMs);
    std::printf("first_ns=%lld\n", firstNs);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// One chunk, stage by stage, in this process: three sending stages, then three receiving

// A FILE_CHUNK with its data already as Base64 text, for timing the stages one by one.
Json fileChunk(const std::string &id, qint64 offset, const QByteArray &base64Data)
{
    // One id serves as both transfer and file id, since each bench transfer is a single file.
    // measureStages builds its message here too, so the timed JSON has the same shape as the JSON
    // sent.
    Json payload = Json::object();
    payload["transferId"] = id;
    payload["fileId"] = id;
    payload["offset"] = offset;
    payload["data"] = base64Data.toStdString();
    return peerMessage("FILE_CHUNK", std::move(payload));
}

// The decoded "data" of a FILE_CHUNK, taken as the receiver takes it.
std::optional<QByteArray> chunkData(const Json &message)
{
    const Json *payload = jsonObject(message, "payload");
    if (!payload || !payload->contains("data") || !payload->at("data").is_string())
        return std::nullopt;
    // Borrows the string inside the message instead of copying it: 1 MiB of data is 1,398,104
    // Base64 characters. The reference is valid only while the message lives, which the immediate
    // decode respects.
    const std::string &text = payload->at("data").get_ref<const std::string &>();
    return base64::decodeStrict(QByteArrayView(text.data(), qsizetype(text.size())));
}

constexpr int kStages = 6;
// The order must match the lap numbers in measureStages, and the report splits the list in threes:
// 0 to 2 are the sender's stages, 3 to 5 the receiver's.
constexpr const char *kStageNames[kStages] = {
    "Base64 of the data", "JSON build + dumpJson", "AES-GCM seal (+Base64)",
    "envelope open (Base64+GCM)", "JSON parse (parseJsonObject)", "Base64 decode of data"};

struct Stages
{
    std::array<double, kStages> ms{}, faults{}; // medians per chunk
    // Length of one whole encrypted line including its JSON wrapper; runOnce multiplies it by the
    // chunk count to size the bare-socket transfer.
    qsizetype lineBytes = 0;
};

// Passes one chunk through all six stages, each fed by the one before, so the receiving stages
// work on what the sending stages really produced.
Stages measureStages()
{
    const CryptoService crypto;
    const SessionKey key = SessionKey::fromText(crypto.generateSessionKey()).value();
    const QByteArray bytes = randomBytes(kChunkBytes);
    const QByteArray head = "{\"enc\":\"", tail = "\"}\n";
    std::vector<double> times[kStages], faults[kStages];
    Stages stages;
    for (int i = 0; i < kStageRepeats; ++i) {
        Clock::time_point from = Clock::now();
        double faultsFrom = usage().second;
        // Closes one stage and opens the next. The clock is read first on entry and last on exit,
        // so storing the samples and reading the fault counter are charged to no stage.
        auto lap = [&](int stage) {
            const Clock::time_point now = Clock::now();
            times[stage].push_back(std::chrono::duration<double, std::milli>(now - from).count());
            faults[stage].push_back(usage().second - faultsFrom);
            faultsFrom = usage().second;
            from = Clock::now();
        };
        const QByteArray data = base64::encode(bytes);
        lap(0);
        const QByteArray inner = dumpJson(fileChunk("id", 0, data));
        lap(1);
        QByteArray line; // as PeerConnection::sendMessage builds it
        // Room for the Base64 of nonce, text and tag, so the line doesn't reallocate while being
        // timed. The extra 16 covers the 8-byte head, the 3-byte tail and up to 3 bytes of Base64
        // rounding, 14 in all.
        line.reserve((inner.size() + CryptoService::kNonceSize + CryptoService::kTagSize) * 4 / 3
                     + 16);
        const bool sealed = crypto.seal(inner, key, line.append(head));
        line.append(tail);
        lap(2);
        // Cuts the wrapper off by length, without copying: for a 100-byte line it takes 89 bytes
        // starting at index 8.
        const Result<QByteArray> plain = crypto.open(
            QByteArrayView(line).sliced(head.size(), line.size() - head.size() - tail.size()), key);
        lap(3);
        const std::optional<Json> message = plain ? parseJsonObject(plain.value()) : std::nullopt;
        lap(4);
        const std::optional<QByteArray> decoded = message ? chunkData(*message) : std::nullopt;
        lap(5);
        // A failure in open, parse or decode travels down as an empty optional, which compares
        // unequal to bytes, so this one test covers the receiving stages too.
        if (!sealed || decoded != bytes)
            fail("the stage round trip lost the chunk");
        stages.lineBytes = line.size();
    }
    for (int s = 0; s < kStages; ++s) {
        stages.ms[s] = median(times[s]);
        stages.faults[s] = median(faults[s]);
    }
    return stages;
}

// ---------------------------------------------------------------------------------------------
// Driver

struct Run
{
    Fields received, sent; // of the link's two ends
    double linkSeconds = 0, rawSeconds = 0;
    Stages stages;
    // The figures below use at(), which throws on a missing key, so check ok() before asking for
    // them.
    bool ok() const { return received.at("ok") && sent.at("ok"); }
    double mbps() const { return received.at("bytes") / kMB / linkSeconds; }
    static double memoryMB(const Fields &f)
    {
        // Converts KiB to decimal megabytes: a peak of 70000 KiB over an idle 20000 is 50000 x
        // 1024 / 10^6 = 51.2 MB.
        return (f.at("peak_kib") - f.at("idle_kib")) * 1024 / kMB;
    }
    static double perChunk(const Fields &f, const char *key) { return f.at(key) / f.at("chunks"); }
};

std::optional<Run> runOnce(qint64 chunks, int rcvbufKiB)
{
    Run run;
    // Has to run first, because its line length sets how many bytes the bare sockets must carry.
    run.stages = measureStages();
    const QString count = QString::number(chunks), rcvbuf = QString::number(rcvbufKiB);
    const QString wire = QString::number(chunks * run.stages.lineBytes);
    const QString line = QString::number(run.stages.lineBytes);
    // The receiver's arguments come first; the lambda builds the sender's once the receiver's port
    // is known. The bare pair below works the same way.
    std::tie(run.received, run.sent) = runPair({QStringLiteral("receive"), count, rcvbuf},
        [&](QString port) { return QStringList{QStringLiteral("send"), port, count}; },
        kChildLimitMs, kWaitMs);
    const auto [bareIn, bareOut] = runPair({QStringLiteral("raw-receive"), wire, rcvbuf},
        [&](QString port) { return QStringList{QStringLiteral("raw-send"), port, wire, line}; },
        kChildLimitMs, kWaitMs);
    // A dropped link is still a result, since the receiver prints its count regardless and ok()
    // then tells the runs apart. Missing counts or a failed bare pair make the run unusable.
    if (!run.received.count("chunks") || !bareIn.at("ok") || !bareOut.at("ok"))
        return std::nullopt;
    // Only the receiver prints a chunk count; perChunk needs one for the sender as well.
    run.sent["chunks"] = run.received.at("chunks");
    // The two times come from different processes and can be subtracted because nowNs reads a
    // clock common to the machine. A failed sender prints no first_ns, and [] then gives 0 instead
    // of throwing; such a run stays out of the link medians.
    run.linkSeconds = (run.received["last_ns"] - run.sent["first_ns"]) / 1e9;
    run.rawSeconds = (bareIn.at("last_ns") - bareOut.at("first_ns")) / 1e9;
    return run;
}

double medianOf(const std::vector<Run> &runs, const std::function<double(const Run &)> &get)
{
    std::vector<double> values;
    std::transform(runs.begin(), runs.end(), std::back_inserter(values), get);
    return median(values);
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

int runBenchmark(qint64 chunks, int rcvbufKiB)
{
    const QByteArray buffer = rcvbufKiB ? QByteArray::number(rcvbufKiB) + " KiB" : "default";
    std::printf("link_bench: %lld MiB of file data as 1 MiB FILE_CHUNK messages, receive buffer "
                "%s; MB = 10^6 bytes\n\n", chunks, buffer.constData());
    std::fflush(stdout); // before the children's messages
    std::vector<Run> runs, good;
    for (int i = 1; i <= kRuns; ++i) {
        const std::optional<Run> run = runOnce(chunks, rcvbufKiB);
        if (!run)
            return fail("a run failed");
        runs.push_back(*run);
        std::printf("  run %d: ", i);
        if (run->ok()) {
            // Link medians are drawn from good, while the bare-socket and stage medians use runs,
            // because those measurements exist even when the link dropped.
            good.push_back(*run);
            const Fields &in = run->received, &out = run->sent;
            std::printf("link %.2f s = %.1f MB/s, bad chunks %.0f; per chunk: receiver %.1f ms CPU "
                        "%.0f faults, sender %.1f ms CPU %.0f faults", run->linkSeconds,
                        run->mbps(), in.at("bad"), Run::perChunk(in, "cpu_ms"),
                        Run::perChunk(in, "faults"), Run::perChunk(out, "cpu_ms"),
                        Run::perChunk(out, "faults"));
        } else {
            std::printf("link DROPPED after %.0f of %lld chunks", run->received.at("chunks"),
                        chunks);
        }
        std::printf(" | bare socket %.2f s\n", run->rawSeconds);
        std::fflush(stdout);
    }
    const double linkSeconds = medianOf(good, [](const Run &r) { return r.linkSeconds; });
    const double mbps = medianOf(good, [](const Run &r) { return r.mbps(); });
    const double receiverMB = medianOf(good, [](const Run &r) { return r.memoryMB(r.received); });
    const double senderMB = medianOf(good, [](const Run &r) { return r.memoryMB(r.sent); });
    const double rawSeconds = medianOf(runs, [](const Run &r) { return r.rawSeconds; });
    const qsizetype lineBytes = runs.front().stages.lineBytes;

    std::printf("\nMedians of %d runs (link figures of the %zu that completed)\n", kRuns,
                good.size());
    // With no completed run the link medians have nothing behind them, so they are not printed.
    if (!good.empty()) {
        std::printf("  file data through the link   %.1f MB/s (%.2f s, first chunk sent to last "
                    "received)\n", mbps, linkSeconds);
        std::printf("  peak memory above idle       receiver +%.1f MB, sender +%.1f MB\n",
                    receiverMB, senderMB);
    }
    std::printf("  wire bytes per 1 MiB chunk   %lld (%.2f x the data)\n", qint64(lineBytes),
                double(lineBytes) / kChunkBytes);
    std::printf("  bare loopback TCP            %.1f MB/s of the same wire bytes (%.2f s)\n",
                chunks * lineBytes / kMB / rawSeconds, rawSeconds);
    std::printf("  one chunk in this process, median of %d repeats:\n", kStageRepeats);
    // Two passes, first = 0 for the sender and 3 for the receiver.
    for (int first = 0; first < kStages; first += 3) {
        std::array<double, kStages> ms{}, faults{};
        for (int s = first; s < first + 3; ++s) {
            ms[s] = medianOf(runs, [s](const Run &r) { return r.stages.ms[s]; });
            faults[s] = medianOf(runs, [s](const Run &r) { return r.stages.faults[s]; });
        }
        // The rate treats the three stages as run one after another: a total of 4 ms per chunk
        // gives 1.048576 MB / 0.004 s, about 262 MB/s. That is a ceiling because it leaves out the
        // socket.
        const double total = ms[first] + ms[first + 1] + ms[first + 2];
        std::printf("   %s %6.2f ms = at most %.0f MB/s of file data\n",
                    first ? "receiver" : "sender  ", total, kChunkBytes / kMB / (total / 1000));
        for (int s = first; s < first + 3; ++s)
            std::printf("     %-29s %6.2f ms %5.1f %%  %4.0f page faults\n", kStageNames[s], ms[s],
                        100 * ms[s] / total, faults[s]);
    }
    // One dropped run fails both goals, whatever the others reached; && then skips the comparison
    // with medians from an incomplete set.
    const bool all = good.size() == runs.size();
    std::printf("\n  file data >= %.0f MB/s: %s\n", kGoalMBps, verdict(all && mbps >= kGoalMBps));
    std::printf("  each end < %.0f MB above idle: %s\n", kGoalMemoryMB,
                verdict(all && receiverMB < kGoalMemoryMB && senderMB < kGoalMemoryMB));
    // Missing a goal is reported in the text only; the exit code is 1 when a run could not be
    // measured.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    tarvex::tuneAllocatorForLargeMessages(); // as the application does
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // Missing or non-numeric text reads as 0, so "--mib" without a value becomes 0 and ends at the
    // usage message.
    const auto number = [&](qsizetype i) { return args.value(i).toLongLong(); };
    const QString role = args.value(1) == QLatin1String("--role") ? args.value(2) : QString();
    if (role == QLatin1String("receive") || role == QLatin1String("send")) {
        const bool receiving = role == QLatin1String("receive");
        // The receiver has no peer to dial and passes 0; the sender passes the port the receiver
        // printed.
        LinkEnd end(receiving ? 0 : quint16(number(3)));
        if (!end.start())
            return fail("the link could not start");
        if (!receiving)
            return QCoro::waitFor(sendChunks(end.service.get(), number(4)));
        capReceiveBuffer(end.service->findChild<QTcpServer *>(), int(number(4)));
        // There is nobody to confirm the PIN in a child process, so each request is approved at
        // once.
        end.service->onPinApproval = [](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> { co_return true; };
        // Printing the port lets the sender start, so the buffer cap and the approval handler must
        // be in place by now. The flush matters because stdout to a pipe is held back until its
        // buffer fills.
        std::printf("port=%u\n", end.service->listeningPort());
        std::fflush(stdout);
        return QCoro::waitFor(receiveChunks(end.service.get(), number(3)));
    }
    if (role == QLatin1String("raw-receive"))
        return rawReceive(number(3), int(number(4)));
    if (role == QLatin1String("raw-send"))
        return rawSend(quint16(number(3)), number(4), number(5));
    const qsizetype mibAt = args.indexOf(QStringLiteral("--mib"));
    const qsizetype rcvbufAt = args.indexOf(QStringLiteral("--rcvbuf"));
    const qint64 mib = mibAt > 0 ? number(mibAt + 1) : 512;
    const int rcvbufKiB = rcvbufAt > 0 ? int(number(rcvbufAt + 1)) : 0;
    // Each option accounts for exactly two arguments: "--mib 512 --rcvbuf 256" makes 5 with the
    // program name. A stray or misspelt word breaks the sum and gives the usage text.
    if (mib <= 0 || rcvbufKiB < 0 || args.size() != 1 + 2 * (mibAt > 0) + 2 * (rcvbufAt > 0)) {
        std::fprintf(stderr, "Usage: %s [--mib N] [--rcvbuf KiB]\n", argv[0]);
        return 2;
    }
    return runBenchmark(mib, rcvbufKiB);
}
