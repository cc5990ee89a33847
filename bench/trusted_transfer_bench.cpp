// Transfers from a trusted device, two devices in one process on loopback:
//   - offer to first chunk at the receiver with "ファイルを自動で受信" on, against an offer
//     accepted by code as soon as it is announced (what a person's click can be at best);
//   - how often a progress card changes per second while a large file runs (--mib, 1024);
//   - the heap held by a full history of received files (500 entries) with its screen's rows;
//   - CPU per file of one offer of many small files (--files, 1000 and 10000): both sides run
//     in this process, so a cost that grows faster than the files shows as a higher figure
//     per file for the larger offer.
//
//   trusted_transfer_bench [--rounds N] [--mib N] [--files N,M,...]

#include "bench_support.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/transfer_history.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/models/wire_types.h"
#include "shared/providers/app_providers.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"

#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QUuid>

#include <malloc.h>

using namespace tarvex;

namespace {

// One of the two devices, with its own in-memory platform services, store, identity and network
// services. Member order carries meaning: each member refers to ones declared above it, so
// construction runs downwards and destruction upwards, and transfers goes before the pairing and
// connections it uses.
struct Host
{
    explicit Host(const QString &name) : info(name)
    {
        // The identity is built on the store, so the store is initialised first; the || also keeps
        // identity.init() from running if that failed. waitFor runs the event loop until the
        // coroutine ends, which is why a QGuiApplication must exist before a Host is made.
        if (!QCoro::waitFor(store.init()) || !QCoro::waitFor(identity.init()))
            std::abort();
        ConnectionServiceConfig config;
        config.listenAddress = QHostAddress::LocalHost;
        // Port 0 lets the system pick a free port, so two hosts can listen in one process. The
        // real number is known only after start(), and as() reads it back from there.
        config.listenPort = 0;
        connections = std::make_unique<ConnectionService>(crypto, identity, config);
        if (!connections->start())
            std::abort();
        pairing = std::make_unique<PairingRepository>(*connections, store);
        pairing->wireConnectionService();
        transfers = std::make_unique<FileTransferService>(*connections, store, paths);
        // The policy captures a plain pointer to the repository. That holds because pairing is
        // declared before transfers and so outlives it. The policy is asked per offer rather than
        // once, so switching auto-receive on later in main() takes effect without rebuilding the
        // host.
        PairingRepository *p = pairing.get();
        transfers->receivePolicy = [p](const QString &id) { return offerAnswer(ReceiveMode::ask, p->autoReceive(id)); };
        transfers->init();
    }
    // Describes this device the way the other side stores it after pairing. Both hosts must be
    // given the same key.
    tarvex::Device as(const QString &key) const
    {
        return {identity.deviceId(), identity.deviceName(), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                connections->listeningPort(), key, QDateTime::currentDateTime()};
    }

    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo info;
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, info};
    CryptoService crypto;
    // Held by pointer because these can only be made in the constructor body, once store and
    // identity are ready.
    std::unique_ptr<ConnectionService> connections;
    std::unique_ptr<PairingRepository> pairing;
    std::unique_ptr<FileTransferService> transfers;
};

// Reads the size from disk at this moment, so the file must be fully written and closed before the
// call. A fresh id each time lets the same path be offered again and again.
TransferFilePtr fileOf(const QString &path)
{
    return std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                          QFileInfo(path).fileName(), QFileInfo(path).size(),
                                          TransferFile::kDefaultMimeType, path, std::nullopt);
}

// Polls without sleeping between passes, so that waiting adds no timer delay to what is measured.
// It returns in the same way whether done() held or the limit passed; the default limit is ten
// minutes.
void spinUntil(const std::function<bool()> &done, int limitMs = 600000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Milliseconds from each offer to its first chunk arriving.
std::vector<double> offerToFirstChunk(Host &sender, Host &receiver, const QString &source, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        qint64 started = 0, arrived = 0;
        // Zero means "no chunk yet", so later chunks of the same file leave the first time
        // untouched. The handler holds references to locals of this round and is therefore
        // disconnected before the round ends.
        auto first = QObject::connect(receiver.connections.get(), &ConnectionService::message, [&](const PeerMessage &m) {
            if (!arrived && m.type() == QLatin1String(wire::kFileChunk))
                arrived = bench::nowNs();
        });
        bool done = false;
        // The clock starts before fileOf() and sendFiles() run, so building the offer is part of
        // the figure. The store serves only as the context object for the callback.
        started = bench::nowNs();
        QCoro::connect(sender.transfers->sendFiles(receiver.identity.deviceId(), {fileOf(source)}), &sender.store,
                       [&](bool) { done = true; });
        // Both conditions are needed: the chunk gives the time, and done shows that the transfer
        // has ended, so one round cannot run into the next and the callback no longer needs this
        // round's flag.
        spinUntil([&] { return done && arrived; });
        QObject::disconnect(first);
        times.push_back(double(arrived - started) / 1e6);
    }
    return times;
}

// Takes its own copy because it sorts, which puts the minimum and maximum at the two ends. There
// must be at least one value, since front() and back() are read.
void printFigures(const char *what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-46s min %7.2f  median %7.2f  max %7.2f ms\n", what, values.front(), bench::median(values), values.back());
}

// Bytes in allocated blocks as glibc counts them; callers use the difference between two calls.
// mallinfo2 has size_t fields, where the older mallinfo has int fields that wrap on a large heap.
size_t heapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come before the QGuiApplication, which picks its platform plugin while being
    // constructed. This replaces a value already set in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rounds = args.contains(QStringLiteral("--rounds")) ? args.value(args.indexOf(QStringLiteral("--rounds")) + 1).toInt() : 30;
    const qint64 mib = args.contains(QStringLiteral("--mib")) ? args.value(args.indexOf(QStringLiteral("--mib")) + 1).toLongLong() : 1024;

    Host sender(QStringLiteral("Sender")), receiver(QStringLiteral("Receiver"));
    // A shared key saved on both sides takes the place of a pairing exchange: each device stores
    // the other's record with the same key.
    const QString key = sender.crypto.generateSessionKey();
    if (!sender.pairing->save(receiver.as(key)) || !receiver.pairing->save(sender.as(key)))
        return 1;
    // The receiver dials the sender, but the sender is the one that will send. The result here
    // speaks for the dialling side, so the next step also waits until the sender counts the
    // receiver as connected.
    if (!QCoro::waitFor(receiver.connections->reconnect(sender.as(key))))
        return 1;
    spinUntil([&] { return sender.connections->isConnected(receiver.identity.deviceId()); }, 5000);

    const QString small = sender.paths.filePath(QStringLiteral("small.bin"));
    QDir().mkpath(QFileInfo(small).absolutePath());
    // The file closes at the end of this if, so its 64 KiB can be seen on disk when fileOf() asks
    // for the size.
    if (QFile file(small); file.open(QIODevice::WriteOnly))
        file.write(QByteArray(64 * 1024, 'x'));

    // A click at best: accepted as soon as the offer is announced.
    auto asked = QObject::connect(receiver.transfers.get(), &FileTransferService::incomingRequests,
                                  [&](const TransferSessionPtr &s) { launch(receiver.transfers->acceptIncoming(s->transferId)); });
    // The asked case runs first, before setAutoReceive() switches the receiver over. That setting
    // then stays on, so the later large and many-file offers need nobody to accept them.
    const std::vector<double> byCode = offerToFirstChunk(sender, receiver, small, rounds);
    // Without this, the accept by code would stay attached during the trusted rounds and blur the
    // comparison.
    QObject::disconnect(asked);
    (void)receiver.pairing->setAutoReceive(sender.identity.deviceId(), true);
    const std::vector<double> trusted = offerToFirstChunk(sender, receiver, small, rounds);
    std::printf("offer to first chunk, %d rounds each (goal: trusted under 50 ms)\n", rounds);
    printFigures("  trusted device, accepted without asking", trusted);
    printFigures("  asked, accepted by code when announced", byCode);

    // The receiver's progress card during a large file.
    {
        ServiceProviders services;
        services.localDbService = &receiver.store;
        services.connectionService = receiver.connections.get();
        services.pairingRepository = receiver.pairing.get();
        services.fileTransferService = receiver.transfers.get();
        AppProviders providers(services);
        const QString big = sender.paths.filePath(QStringLiteral("big.bin"));
        if (QFile file(big); file.open(QIODevice::WriteOnly)) {
            // One block is filled once and written mib times, so the default of 1024 gives 1 GiB.
            // The byte pattern repeats every 256 bytes: positions 0, 1 and 2 hold 0, 131 and 6
            // (262 - 256).
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (int i = 0; i < block.size(); ++i)
                block[i] = char(i * 131);
            for (qint64 i = 0; i < mib; ++i)
                file.write(block);
        }
        const TransferFilePtr bigFile = fileOf(big);
        std::vector<qint64> updates; // ns of each change of the running card
        QString runningId;
        // A change signal covers an inclusive range of rows, which may include finished transfers,
        // so each row's id is compared and only the running card is counted.
        QObject::connect(&providers.transferSessions(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex &from, const QModelIndex &to) {
                             const auto &rows = providers.transferSessions().rows();
                             for (int r = from.row(); r <= to.row(); ++r)
                                 if (rows[size_t(r)].transferId == runningId)
                                     updates.push_back(bench::nowNs());
                         });
        QObject::connect(receiver.transfers.get(), &FileTransferService::incomingAutoAnswered,
                         [&](const TransferSessionPtr &s, bool) { runningId = s->transferId; });
        bool done = false;
        const qint64 start = bench::nowNs();
        QCoro::connect(sender.transfers->sendFiles(receiver.identity.deviceId(), {bigFile}), &sender.store,
                       [&](bool) { done = true; });
        spinUntil([&] { return done; });
        const double seconds = double(bench::nowNs() - start) / 1e9;
        // Counts per whole second since the start: a change 2.4 s in goes to bucket 2. The buckets
        // are fixed, so a burst across a boundary is split between two of them.
        std::map<qint64, int> perSecond;
        for (qint64 at : updates)
            ++perSecond[(at - start) / 1'000'000'000];
        int most = 0;
        for (const auto &[second, count] : perSecond)
            most = std::max(most, count);
        std::printf("progress card, %lld MiB in %.1f s: %zu changes, %.1f per second on average, at most %d in one second (goal: <= 10)\n",
                    static_cast<long long>(mib), seconds, updates.size(), double(updates.size()) / seconds, most);
    } // the window's lists go: what follows measures the services alone

    // A full history and its screen's rows.
    const size_t before = heapInUse();
    {
        // Written in a scope of its own so that this copy is freed before the next heap reading.
        // The instance measured afterwards comes from the file, as it would at start-up.
        transfer::TransferHistory history(receiver.paths.filePath(QStringLiteral("bench_history.json")));
        for (int i = 0; i < transfer::TransferHistory::kMaxEntries; ++i)
            history.add({QUuid::createUuid().toString(QUuid::WithoutBraces), TransferDirection::receive,
                         QStringLiteral("IMG_%1_旅行の写真.jpg").arg(i, 4, 10, QLatin1Char('0')),
                         QStringLiteral("/home/someone/Downloads/IMG_%1_旅行の写真.jpg").arg(i, 4, 10, QLatin1Char('0')),
                         sender.identity.deviceId(), QStringLiteral("書斎のデスクトップ PC"), 3'400'000,
                         QDateTime::currentDateTimeUtc()});
        (void)history.flush();
    }
    // The baseline for the loaded history; taken any earlier, it would include what building the
    // file needed.
    const size_t empty = heapInUse();
    transfer::TransferHistory loaded(receiver.paths.filePath(QStringLiteral("bench_history.json")));
    const size_t withEntries = heapInUse();
    std::vector<TransferSessionPtr> sessions;
    // The vector keeps the sessions alive until the next reading; the temporary list alone would
    // be gone by then.
    for (const TransferSessionPtr &s : loaded.finishedSessions({}))
        sessions.push_back(s);
    const size_t withSessions = heapInUse();
    std::printf("history of %zu entries: %.1f KiB of heap loaded, %.1f KiB more as %zu listed transfers (%.1f KiB before)\n",
                loaded.entries().size(), double(withEntries - empty) / 1024.0, double(withSessions - withEntries) / 1024.0,
                sessions.size(), double(before) / 1024.0);

    // Offers of many small files.
    QList<qint64> counts{1000, 10000};
    // indexOf() gives -1 when the flag is missing, and index 0 is the program itself, hence > 0.
    // "--files 500,5000" replaces both defaults and makes two offers.
    if (const qsizetype at = args.indexOf(QStringLiteral("--files")); at > 0) {
        counts.clear();
        for (const QString &n : args.value(at + 1).split(QLatin1Char(',')))
            counts << n.toLongLong();
    }
    const QString many = sender.paths.filePath(QStringLiteral("many"));
    QDir().mkpath(many);
    std::vector<double> perFile;
    for (const qint64 count : counts) {
        QList<TransferFilePtr> files;
        // Files are made before the clock and CPU readings start. A larger offer reuses those of a
        // smaller one: after 1000, the offer of 10000 writes only f1000.txt onwards.
        for (qint64 i = 0; i < count; ++i) {
            const QString path = QDir(many).filePath(QStringLiteral("f%1.txt").arg(i));
            if (!QFileInfo::exists(path))
                if (QFile file(path); file.open(QIODevice::WriteOnly))
                    file.write(QByteArray(1024, char('a' + i % 26)));
            files << fileOf(path);
        }
        // finished ends the wait whatever the outcome, while sentAll keeps the result for the
        // printed line.
        bool sentAll = false, finished = false;
        const auto [cpuBefore, faultsBefore] = bench::usage();
        const qint64 began = bench::nowNs();
        QCoro::connect(sender.transfers->sendFiles(receiver.identity.deviceId(), files), &sender.store,
                       [&](bool sent) { sentAll = sent; finished = true; });
        spinUntil([&] { return finished; });
        // The receiver has saved the last file once its session is complete.
        spinUntil([&] {
            // Looks only at the last session, taking it to be this offer's. It therefore runs
            // after the sender has finished; before that, the last one could be an earlier offer,
            // already completed.
            const QList<TransferSessionPtr> all = receiver.transfers->allSessions();
            return !all.isEmpty() && all.last()->status == TransferStatus::completed;
        }, 60000);
        const double cpuMs = bench::usage().first - cpuBefore;
        const double wall = double(bench::nowNs() - began) / 1e9;
        // Milliseconds to microseconds, shared over the files: 500 ms for 1000 files is 500 us
        // each.
        perFile.push_back(cpuMs * 1000.0 / double(count));
        std::printf("offer of %lld files of 1 KiB: %s, %.2f s, CPU %.0f ms = %.1f us per file (both sides)\n",
                    static_cast<long long>(count), sentAll ? "all sent" : "NOT ALL SENT", wall, cpuMs, perFile.back());
    }
    // Compares the last offer with the first, so counts should be given from small to large. 60 us
    // against 50 us prints 1.20x.
    if (perFile.size() >= 2)
        std::printf("  CPU per file, largest offer against smallest: %.2fx (1.00x is linear)\n", perFile.back() / perFile.front());

    // What the window's progress list holds for these finished transfers.
    {
        // The receiver's service already holds its sessions here, so the difference shows only
        // what the providers add.
        const size_t without = heapInUse();
        ServiceProviders services;
        services.localDbService = &receiver.store;
        services.connectionService = receiver.connections.get();
        services.pairingRepository = receiver.pairing.get();
        services.fileTransferService = receiver.transfers.get();
        QElapsedTimer listing;
        listing.start();
        AppProviders providers(services);
        // Read before the heap is measured, because trimming the heap takes time of its own.
        const qint64 listMs = listing.elapsed();
        const size_t with = heapInUse();
        qint64 files = 0;
        for (const TransferSessionPtr &session : receiver.transfers->allSessions())
            files += session->files.size();
        std::printf("progress list of %lld received transfers (%lld files): %.1f KiB of heap, listed in %lld ms\n",
                    static_cast<long long>(receiver.transfers->allSessions().size()), static_cast<long long>(files),
                    double(with - without) / 1024.0, static_cast<long long>(listMs));
    }

    // Transfers are shut down before the connections they run on, and each step is waited for, so
    // that this work has ended before the hosts are destroyed on return.
    QCoro::waitFor(sender.transfers->dispose());
    QCoro::waitFor(receiver.transfers->dispose());
    QCoro::waitFor(sender.connections->closeAll());
    QCoro::waitFor(receiver.connections->closeAll());
    return 0;
}
