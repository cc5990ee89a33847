#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/transfer_files.h"
#include "features/transfer/data/transfer_history.h"
#include "features/transfer/data/transfer_journal.h"
#include "support/await.h"
#include "support/node.h"
#include "support/test_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <openssl/rand.h>

#include <limits>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = FileTransferService::kChunkBytes;

// One device (a host) with its connection service and its file-transfer service.
struct Host
{
    explicit Host(const QString &name, FileTransferDurations durations = {})
        : node(name, retriesAfter(100ms)), durations(durations)
    {
        start();
    }
    ~Host() { stop(); }
    void start()
    {
        service = std::make_unique<FileTransferService>(*node.service, node.store, node.paths,
                                                        durations);
        service->init();
    }
    void stop()
    {
        await(service->dispose());
        service.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The transfers end as when the application quits (or dies: nothing more is written) and
    // start again from what is on disk; the link stays.
    void restart()
    {
        stop();
        start();
    }
    QString journalDir() { return QDir(node.paths.applicationSupportDir()).filePath(QStringLiteral("transfers")); }
    QStringList records() { return QDir(journalDir()).entryList({QStringLiteral("*.json")}, QDir::Files); }
    static ConnectionServiceConfig retriesAfter(std::chrono::milliseconds base)
    {
        ConnectionServiceConfig config;
        config.retryBase = base;
        return config;
    }
    QString id() const { return node.id(); }
    QString saveDir() { return node.paths.downloadsDir(); }
    // Answers every offer at once, with yes or no.
    void answerOffers(bool accept)
    {
        FileTransferService *s = service.get();
        QObject::connect(s, &FileTransferService::incomingRequests, s,
                         [s, accept](const TransferSessionPtr &session) {
                             launch(accept ? s->acceptIncoming(session->transferId)
                                           : s->rejectIncoming(session->transferId));
                         });
    }
    // A message as this device's connection service sends it: a peer speaking by hand.
    void sendRaw(const Host &to, const char *type, Json payload)
    {
        ASSERT_TRUE(await(node.service->sendTo(to.id(), peerMessage(type, std::move(payload)))));
    }
    std::vector<Json> receivedOfType(const char *type) const
    {
        std::vector<Json> found;
        for (const PeerMessage &m : node.received)
            if (m.type() == QLatin1String(type))
                found.push_back(m.data["payload"]);
        return found;
    }

    Node node;
    FileTransferDurations durations;
    std::unique_ptr<FileTransferService> service;
};

// Pairs the two (one session key, each stored on the other) and connects them.
void link(Host &sender, Host &receiver)
{
    const QString key = sender.node.crypto.generateSessionKey();
    sender.node.stored.insert(receiver.id(), receiver.node.storedAs(key, receiver.node.port()));
    const tarvex::Device senderOnReceiver = sender.node.storedAs(key, sender.node.port());
    receiver.node.stored.insert(sender.id(), senderOnReceiver);
    ASSERT_TRUE(await(receiver.node.service->reconnect(senderOnReceiver)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender.node.service->isConnected(receiver.id()); }, 5000));
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(size));
    return bytes;
}

TransferFilePtr sourceFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    writeFile(path, bytes);
    return std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces), name,
                                          bytes.size(), TransferFile::kDefaultMimeType, path,
                                          std::nullopt);
}

Json request(const char *transferId, std::vector<Json> files)
{
    Json list = Json::array();
    // Wraps the way a careless or hostile sender's sum would, instead of overflowing here.
    quint64 total = 0;
    for (Json &file : files) {
        total += quint64(file["fileSize"].get<qint64>());
        list.push_back(std::move(file));
    }
    return Json::object({{"transferId", transferId}, {"files", list}, {"totalSize", qint64(total)}});
}

Json fileMeta(const char *fileId, const char *fileName, qint64 size, const char *relativePath = nullptr)
{
    Json meta = Json::object({{"fileId", fileId}, {"fileName", fileName}, {"fileSize", size},
                              {"mimeType", "application/octet-stream"}});
    if (relativePath)
        meta["relativePath"] = relativePath;
    return meta;
}

Json chunk(const char *transferId, const char *fileId, qint64 offset, const QByteArray &bytes)
{
    return Json::object({{"transferId", transferId}, {"fileId", fileId}, {"offset", offset},
                         {"data", bytes.toBase64().toStdString()}});
}

Json fileRef(const char *transferId, const char *fileId)
{
    return Json::object({{"transferId", transferId}, {"fileId", fileId}});
}

TransferStatus statusOf(FileTransferService &service, const QString &transferId)
{
    const TransferSessionPtr session = service.sessionById(transferId);
    return session ? session->status : TransferStatus::pending;
}

bool waitForStatus(FileTransferService &service, const QString &transferId, TransferStatus status,
                   int timeoutMs = 10000)
{
    return QTest::qWaitFor([&] { return statusOf(service, transferId) == status; }, timeoutMs);
}

// Every file below root, relative to it.
// How many of this process's open files are part files.
int openPartFiles()
{
    int open = 0;
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files);
    while (fds.hasNext())
        if (QFileInfo(fds.next()).symLinkTarget().endsWith(QLatin1String(".part")))
            ++open;
    return open;
}

QStringList filesBelow(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

// Chunk boundaries as they leave the sender, and the saved files (empty included) as they
// arrive; a taken name gets the next free number.
// A delivered chunk's data: large ones arrive decoded by the connection's worker, small ones as
// the Base64 text of the wire.
qint64 chunkDataSize(const Json &data)
{
    return data.is_binary() ? qint64(data.get_binary().size())
                            : QByteArray::fromBase64(QByteArray::fromStdString(data.get<std::string>())).size();
}

TEST(FileTransferServiceTest, SendsChunksOfOneMebibyteAndSavesEveryFile)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    QDir().mkpath(b.saveDir());
    writeFile(QDir(b.saveDir()).filePath(QStringLiteral("photo.jpg")), "old");
    writeFile(QDir(b.saveDir()).filePath(QStringLiteral("photo(1).jpg")), "older");

    const QString from = a.node.paths.filePath(QStringLiteral("source"));
    struct Case
    {
        const char *name;
        qint64 size;
        std::vector<std::pair<qint64, qint64>> chunks; // offset, bytes
        const char *savedAs;
    };
    const Case cases[] = {
        {"exact.bin", kMiB, {{0, kMiB}}, "exact.bin"},
        {"one-more.bin", kMiB + 1, {{0, kMiB}, {kMiB, 1}}, "one-more.bin"},
        {"empty.txt", 0, {}, "empty.txt"},
        {"photo.jpg", 10, {{0, 10}}, "photo(2).jpg"},
    };
    QList<TransferFilePtr> files;
    std::vector<QByteArray> contents;
    for (const Case &c : cases) {
        contents.push_back(randomBytes(c.size));
        files << sourceFile(from, QString::fromLatin1(c.name), contents.back());
    }
    ASSERT_TRUE(await(a.service->sendFiles(b.id(), files)));

    const TransferSessionPtr sent = a.service->allSessions().value(0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, TransferStatus::completed);
    ASSERT_TRUE(waitForStatus(*b.service, sent->transferId, TransferStatus::completed));
    const TransferSessionPtr received = b.service->sessionById(sent->transferId);
    const std::vector<Json> chunks = b.receivedOfType("FILE_CHUNK");
    const std::vector<Json> completes = b.receivedOfType("FILE_TRANSFER_COMPLETE");
    ASSERT_EQ(completes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(files[qsizetype(i)]->status, TransferStatus::completed) << c.name;
        EXPECT_EQ(files[qsizetype(i)]->progress, 1.0) << c.name;
        std::vector<std::pair<qint64, qint64>> seen;
        for (const Json &payload : chunks)
            if (payload["fileId"] == files[qsizetype(i)]->fileId.toStdString())
                seen.emplace_back(payload["offset"].get<qint64>(), chunkDataSize(payload["data"]));
        EXPECT_EQ(seen, c.chunks) << c.name;
        EXPECT_EQ(completes[i]["fileId"], files[qsizetype(i)]->fileId.toStdString()) << c.name;

        const TransferFile &saved = *received->files[qsizetype(i)];
        EXPECT_EQ(saved.status, TransferStatus::completed) << c.name;
        const QString expectedPath = QDir(b.saveDir()).filePath(QString::fromLatin1(c.savedAs));
        EXPECT_EQ(saved.localPath, expectedPath) << c.name;
        EXPECT_TRUE(QFileInfo(expectedPath).isFile()) << c.name;
        EXPECT_EQ(readFile(expectedPath), contents[i]) << c.name;
    }
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("photo.jpg"))), "old");
    EXPECT_FALSE(filesBelow(b.saveDir()).join(QLatin1Char(' ')).contains(QStringLiteral(".part")));
}

// A receiver that closes its link as soon as the file is saved has acknowledged the last
// completion before its closing reaches the sender: the sender ends completed, not waiting to
// resume a file that arrived.
TEST(FileTransferServiceTest, AReceiverClosingRightAfterTheLastFileLeavesTheSenderCompleted)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        b.answerOffers(true);
        QObject::connect(b.service.get(), &FileTransferService::onIncomingCompleted, b.service.get(),
                         [&](const TransferSessionPtr &) { launch(b.node.service->closeAll()); });
        const QString from = a.node.paths.filePath(QStringLiteral("source"));
        const QList<TransferFilePtr> files{sourceFile(from, QStringLiteral("last.bin"), randomBytes(3 * kMiB + 5))};
        EXPECT_TRUE(await(a.service->sendFiles(b.id(), files)));
        EXPECT_EQ(files[0]->status, TransferStatus::completed);
        EXPECT_EQ(a.service->allSessions().value(0)->status, TransferStatus::completed);
    }
}

TEST(FileTransferServiceTest, SendsToThreePeersOfWhichOneRefuses)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("B")), c(QStringLiteral("C")), d(QStringLiteral("D"));
    for (Host *peer : {&b, &c, &d})
        link(a, *peer);
    b.answerOffers(true);
    c.answerOffers(true);
    d.answerOffers(false);
    const QByteArray bytes = randomBytes(3 * kMiB / 2);
    const TransferFilePtr original =
        sourceFile(a.node.paths.filePath(QStringLiteral("src")), QStringLiteral("report.pdf"), bytes);

    const FileTransferService::SendResults results =
        await(a.service->sendFilesToMany({b.id(), c.id(), d.id()}, {original}));
    EXPECT_EQ(results, (FileTransferService::SendResults{{b.id(), true}, {c.id(), true}, {d.id(), false}}));

    const QList<TransferSessionPtr> sessions = a.service->allSessions();
    ASSERT_EQ(sessions.size(), 3);
    QSet<QString> fileIds{original->fileId};
    for (const TransferSessionPtr &session : sessions) {
        ASSERT_EQ(session->files.size(), 1);
        fileIds.insert(session->files[0]->fileId);
    }
    EXPECT_EQ(fileIds.size(), 4) << "every target has its own file records";
    EXPECT_EQ(original->status, TransferStatus::pending) << "the given record is only copied";
    EXPECT_EQ(sessions[2]->peerId, d.id());
    EXPECT_EQ(sessions[2]->status, TransferStatus::rejected);
    for (Host *peer : {&b, &c}) {
        const QString transferId = sessions[peer == &b ? 0 : 1]->transferId;
        ASSERT_TRUE(waitForStatus(*peer->service, transferId, TransferStatus::completed));
        EXPECT_EQ(readFile(QDir(peer->saveDir()).filePath(QStringLiteral("report.pdf"))), bytes);
    }
    // The refusal is answered and the refused transfer is forgotten at once.
    ASSERT_EQ(a.receivedOfType("FILE_TRANSFER_REJECT").size(), 1u);
    EXPECT_EQ(dumpJson(a.receivedOfType("FILE_TRANSFER_REJECT")[0]),
              "{\"transferId\":\"" + sessions[2]->transferId.toUtf8() + "\",\"reason\":\"user_cancelled\"}");
    EXPECT_TRUE(d.service->allSessions().isEmpty());
}

// A peer speaking by hand: chunks before the answer, duplicates, chunks after a gap and messages
// from another device change nothing; a malformed request is dropped; the configured save
// folder is created on first use.
TEST(FileTransferServiceTest, IgnoresEarlyDuplicateOutOfOrderAndForeignChunks)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver")), c(QStringLiteral("Other"));
    link(a, b);
    link(c, b);
    const QString saveTo = b.node.paths.filePath(QStringLiteral("custom/deeper"));
    ASSERT_TRUE(b.node.store.setSetting(FileTransferService::kSaveDirSetting, saveTo).ok());

    Json broken = request("t-0", {fileMeta("f-0", "x.txt", 1)});
    broken["files"][0]["fileSize"] = "1";
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", broken);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "notes.txt", 10)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->sessionById(QStringLiteral("t-1")) != nullptr; }, 5000));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "XYZ")); // not accepted yet
    // Messages are handled in order: once the next offer is listed, the chunk has been seen.
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-2", {fileMeta("f-2", "later.txt", 1)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->sessionById(QStringLiteral("t-2")) != nullptr; }, 5000));
    EXPECT_EQ(b.service->allSessions().size(), 2) << "the malformed offer is dropped";

    await(b.service->acceptIncoming(QStringLiteral("t-1")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.receivedOfType("FILE_TRANSFER_ACCEPT").size() == 1; }, 5000));
    EXPECT_EQ(dumpJson(a.receivedOfType("FILE_TRANSFER_ACCEPT")[0]), "{\"transferId\":\"t-1\"}");
    c.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "EVI"));  // from another device
    c.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    c.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-c", {fileMeta("f-c", "c.txt", 1)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->sessionById(QStringLiteral("t-c")) != nullptr; }, 5000));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 3, "DEF"));  // gap
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "QQQ"));  // duplicate offset
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 6, "GHIJ")); // gap
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "nope", 3, "def")); // not a file of the transfer
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 3, "def"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 6, "ghij"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed));
    EXPECT_EQ(readFile(QDir(saveTo).filePath(QStringLiteral("notes.txt"))), "abcdefghij");
    EXPECT_EQ(filesBelow(saveTo), QStringList{QStringLiteral("notes.txt")});
}

TEST(FileTransferServiceTest, AnOversizeChunkAbortsOnlyThatFile)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    QSignalSpy completed(b.service.get(), &FileTransferService::onIncomingCompleted);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request("t-1", {fileMeta("f-1", "big.bin", 4), fileMeta("f-2", "ok.bin", 3)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "ab"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "xyz"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return filesBelow(b.saveDir()).size() == 2; }, 5000));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 2, "cde")); // 5 > 4 bytes
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-2"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::error));
    const TransferSessionPtr session = b.service->sessionById(QStringLiteral("t-1"));
    EXPECT_EQ(session->files[0]->status, TransferStatus::error);
    EXPECT_EQ(session->files[1]->status, TransferStatus::completed);
    EXPECT_EQ(filesBelow(b.saveDir()), QStringList{QStringLiteral("ok.bin")}) << "the aborted part file is gone";
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("ok.bin"))), "xyz");
    QTest::qWait(50);
    EXPECT_EQ(completed.size(), 0);
}

// Ids and names from a peer never make anything appear outside the save folder; folders of a
// relative path are created below it.
TEST(FileTransferServiceTest, HostileIdsAndNamesStayInsideTheSaveFolder)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    const QString root = b.node.paths.root();
    QDir().mkpath(b.saveDir());
    // Outside the save folder only the transfers' own records may change.
    const QStringList outsideBefore = filesBelow(root).filter(QRegularExpression(QStringLiteral("^(?!downloads/|support/transfers/)")));

    struct Case
    {
        const char *transferId;
        Json meta;
        TransferStatus status;
        const char *savedAs; // below the save folder
    };
    // Folders as deep as allowed are made; one level more is refused at once.
    std::string deepest, tooDeep;
    for (int level = 0; level < transfer::kMaxFolderDepth; ++level)
        deepest += "d/";
    tooDeep = deepest + "d/x.txt";
    deepest += "x.txt";
    const Case cases[] = {
        {"t-7", fileMeta("f", "x.txt", 3, deepest.c_str()), TransferStatus::completed, deepest.c_str()},
        {"t-8", fileMeta("f", "x.txt", 3, tooDeep.c_str()), TransferStatus::error, nullptr},
        {"t-1", fileMeta("../../../escape-a", "a.txt", 3), TransferStatus::error, nullptr},
        {"t-2", fileMeta("x/../../../escape-b", "b.txt", 3), TransferStatus::error, nullptr},
        {"t-3", fileMeta("sub/dir", "c.txt", 3), TransferStatus::error, nullptr},
        {"../../../t-4", fileMeta("f", "d.txt", 3), TransferStatus::error, nullptr},
        {"t-5", fileMeta("f", "..\\..\\evil.txt", 3, "../../x/evil.txt"), TransferStatus::completed, "evil.txt"},
        {"t-6", fileMeta("f", "a.jpg", 3, "album/2024/a.jpg"), TransferStatus::completed, "album/2024/a.jpg"},
    };
    for (const Case &c : cases) {
        a.sendRaw(b, "FILE_TRANSFER_REQUEST", request(c.transferId, {c.meta}));
        const QString transferId = QString::fromUtf8(c.transferId);
        ASSERT_TRUE(waitForStatus(*b.service, transferId, TransferStatus::transferring)) << c.transferId;
        const std::string fileId = c.meta["fileId"];
        a.sendRaw(b, "FILE_CHUNK", chunk(c.transferId, fileId.c_str(), 0, "abc"));
        a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef(c.transferId, fileId.c_str()));
        ASSERT_TRUE(waitForStatus(*b.service, transferId, c.status)) << c.transferId;
        if (c.savedAs) {
            EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QString::fromUtf8(c.savedAs))), "abc") << c.transferId;
        }
    }
    EXPECT_EQ(filesBelow(root).filter(QRegularExpression(QStringLiteral("^(?!downloads/|support/transfers/)"))), outsideBefore);
    EXPECT_EQ(filesBelow(b.saveDir()), (QStringList{QStringLiteral("album/2024/a.jpg"), QString::fromStdString(deepest),
                                                    QStringLiteral("evil.txt")}));
}

// A NUL in a received name is replaced before any check, so the name checked for a clash is
// the name saved (it used to loop for ever when the text before the NUL was taken).
TEST(FileTransferServiceTest, ControlCharactersInReceivedNamesAreReplaced)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    QDir().mkpath(b.saveDir());
    writeFile(QDir(b.saveDir()).filePath(QStringLiteral("important.txt")), "mine");
    Json meta = fileMeta("f-1", "x", 3);
    meta["fileName"] = std::string("important.txt\0.pdf", 18);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {meta}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed));
    const TransferSessionPtr session = b.service->sessionById(QStringLiteral("t-1"));
    EXPECT_EQ(session->files[0]->fileName, QStringLiteral("important.txt_.pdf"));
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("important.txt_.pdf"))), "abc");
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("important.txt"))), "mine");
}

// A symbolic link already in the save folder is followed only while it stays inside.
TEST(FileTransferServiceTest, ASymbolicLinkInTheSaveFolderCannotLeadOutOfIt)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    QTemporaryDir outside;
    QDir().mkpath(QDir(b.saveDir()).filePath(QStringLiteral("inner")));
    ASSERT_TRUE(QFile::link(outside.path(), QDir(b.saveDir()).filePath(QStringLiteral("out"))));
    ASSERT_TRUE(QFile::link(QDir(b.saveDir()).filePath(QStringLiteral("inner")),
                            QDir(b.saveDir()).filePath(QStringLiteral("in"))));
    const struct
    {
        const char *transferId;
        const char *relativePath;
        TransferStatus status;
    } cases[] = {
        {"t-out", "out/x.txt", TransferStatus::error},
        {"t-out-deep", "out/new/y.txt", TransferStatus::error},
        {"t-in", "in/z.txt", TransferStatus::completed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transferId);
        a.sendRaw(b, "FILE_TRANSFER_REQUEST", request(c.transferId, {fileMeta("f", "x.txt", 3, c.relativePath)}));
        const QString transferId = QString::fromUtf8(c.transferId);
        ASSERT_TRUE(waitForStatus(*b.service, transferId, TransferStatus::transferring));
        a.sendRaw(b, "FILE_CHUNK", chunk(c.transferId, "f", 0, "abc"));
        a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef(c.transferId, "f"));
        ASSERT_TRUE(waitForStatus(*b.service, transferId, c.status));
    }
    EXPECT_TRUE(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("inner/x.txt"))), "abc");
}

// Sizes no file can have make the whole offer malformed: it is dropped, never listed.
TEST(FileTransferServiceTest, OffersWithImpossibleSizesAreDropped)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    const qint64 huge = qint64(1) << 62;
    const qint64 max = std::numeric_limits<qint64>::max();
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "a", huge), fileMeta("f-2", "b", huge)}));
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-2", {fileMeta("f-1", "a", max), fileMeta("f-2", "b", 1)}));
    Json negative = request("t-3", {fileMeta("f-1", "a", 5)});
    negative["files"][0]["fileSize"] = -5;
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", negative);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-ok", {fileMeta("f-1", "a", max), fileMeta("f-2", "b", 0)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->sessionById(QStringLiteral("t-ok")) != nullptr; }, 5000));
    ASSERT_EQ(b.service->allSessions().size(), 1);
    EXPECT_EQ(b.service->sessionById(QStringLiteral("t-ok"))->totalSize(), max);
}

// The sender gives up after its answer wait; an offer nobody answered is then dropped, an
// answered one stays.
TEST(FileTransferServiceTest, UnansweredOffersAreDroppedOnceTheSenderHasGivenUp)
{
    FileTransferDurations durations;
    durations.pendingLimit = 300ms;
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"), durations);
    link(a, b);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "a", 1)}));
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-2", {fileMeta("f-1", "a", 1)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->allSessions().size() == 2; }, 5000));
    await(b.service->acceptIncoming(QStringLiteral("t-2")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.service->allSessions().size() == 1; }, 5000));
    EXPECT_EQ(b.service->sessionById(QStringLiteral("t-1")), nullptr);
    EXPECT_NE(b.service->sessionById(QStringLiteral("t-2")), nullptr);
}

TEST(FileTransferServiceTest, UniqueNamesNumberTheBaseBeforeTheLastExtension)
{
    QTemporaryDir dir;
    const auto touch = [&](const char *name) { writeFile(dir.filePath(QString::fromUtf8(name)), "x"); };
    for (const char *name : {"photo.jpg", "photo(1).jpg", "backup.tar.gz", "README", ".bashrc", "gap.txt",
                             "gap(1).txt", "gap(3).txt", "gap(x).txt", "gap(02).txt", "gap(4).txt.bak"})
        touch(name);
    const std::pair<const char *, const char *> cases[] = {
        {"photo.jpg", "photo(2).jpg"},
        {"gap.txt", "gap(2).txt"}, // the first free number; "gap(02).txt" is not "gap(2).txt"

        {"backup.tar.gz", "backup.tar(1).gz"},
        {"README", "README(1)"},
        {".bashrc", ".bashrc(1)"},
        {"new.txt", "new.txt"},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(uniqueName(dir.path(), QString::fromUtf8(name)), QString::fromUtf8(expected)) << name;

    // The search is bounded: with every candidate taken there is no name.
    QTemporaryDir crowded;
    writeFile(crowded.filePath(QStringLiteral("a.txt")), "");
    for (int n = 1; n <= kMaxNameCandidates; ++n)
        writeFile(crowded.filePath(QStringLiteral("a(%1).txt").arg(n)), "");
    EXPECT_EQ(uniqueName(crowded.path(), QStringLiteral("a.txt")), std::nullopt);
    QFile::remove(crowded.filePath(QStringLiteral("a(%1).txt").arg(kMaxNameCandidates)));
    EXPECT_EQ(uniqueName(crowded.path(), QStringLiteral("a.txt")),
              QStringLiteral("a(%1).txt").arg(kMaxNameCandidates));
}

// The sender stops answering: after the stall time the open files are errors and their part
// files stay; the resume request is answered with the bytes on disk, and the transfer ends
// completed after all, also for a file whose last bytes came before the stall.
TEST(FileTransferServiceTest, StalledTransferResumesToCompleted)
{
    FileTransferDurations durations;
    durations.stallLimit = 300ms;
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"), durations);
    link(a, b);
    b.answerOffers(true);
    QSignalSpy completed(b.service.get(), &FileTransferService::onIncomingCompleted);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request("t-1", {fileMeta("f-1", "one.bin", 6), fileMeta("f-2", "two.bin", 2)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "gh"));

    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::error, 5000));
    const TransferSessionPtr session = b.service->sessionById(QStringLiteral("t-1"));
    EXPECT_EQ(session->files[0]->status, TransferStatus::error);
    EXPECT_EQ(session->files[1]->status, TransferStatus::error);
    EXPECT_EQ(filesBelow(b.saveDir()).size(), 2) << "part files stay for a resume";

    a.sendRaw(b, "FILE_RESUME_REQUEST",
              Json::object({{"transferId", "t-1"}, {"fileIds", Json::array({"f-1", "f-2", "other"})}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.receivedOfType("FILE_RESUME_INFO").empty(); }, 5000));
    EXPECT_EQ(dumpJson(a.receivedOfType("FILE_RESUME_INFO")[0]),
              "{\"transferId\":\"t-1\",\"offsets\":{\"f-1\":3,\"f-2\":2,\"other\":0}}");
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 3, "def"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->files[0]->status == TransferStatus::transferring; }, 5000));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-2"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed, 5000));
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("one.bin"))), "abcdef");
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("two.bin"))), "gh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.size() == 1; }, 5000));
}

// A real sender whose peer drops out mid-file waits as reconnecting, asks for the files it has
// not finished when the peer is back, and goes on from the offset the receiver has.
TEST(FileTransferServiceTest, SenderResumesFromTheReceivedOffsetAfterTheLinkDrops)
{
    // Both sides dial again on their own, 100 ms after the drop.
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    const QString from = a.node.paths.filePath(QStringLiteral("src"));
    const QByteArray small = "small", big = randomBytes(24 * kMiB + 5);
    const QList<TransferFilePtr> files{sourceFile(from, QStringLiteral("small.txt"), small),
                                       sourceFile(from, QStringLiteral("big.bin"), big)};
    bool cut = false;
    QObject context;
    QObject::connect(a.service.get(), &FileTransferService::sessions, &context,
                     [&](const QList<TransferSessionPtr> &) {
                         if (!cut && files[1]->progress > 0.1) {
                             cut = true;
                             launch(a.node.service->disconnectPeer(b.id()));
                         }
                     });
    EXPECT_FALSE(await(a.service->sendFiles(b.id(), files)));
    const TransferSessionPtr session = a.service->allSessions().value(0);
    ASSERT_TRUE(cut);
    // b reconnects on its own; the transfer resumes and completes.
    ASSERT_TRUE(waitForStatus(*a.service, session->transferId, TransferStatus::completed, 20000))
        << toString(session->status) << " connected " << a.node.service->isConnected(b.id())
        << b.node.service->isConnected(a.id()) << " resume requests "
        << b.receivedOfType("FILE_RESUME_REQUEST").size() << " infos "
        << a.receivedOfType("FILE_RESUME_INFO").size();
    ASSERT_TRUE(waitForStatus(*b.service, session->transferId, TransferStatus::completed, 5000));
    EXPECT_EQ(QCryptographicHash::hash(readFile(QDir(b.saveDir()).filePath(QStringLiteral("big.bin"))),
                                       QCryptographicHash::Sha256),
              QCryptographicHash::hash(big, QCryptographicHash::Sha256));

    // (Crossing redials may repeat the request; each names only the unfinished file.)
    const std::vector<Json> asked = b.receivedOfType("FILE_RESUME_REQUEST");
    ASSERT_GE(asked.size(), 1u);
    for (const Json &request : asked)
        EXPECT_EQ(request["fileIds"], Json::array({files[1]->fileId.toStdString()}));
    const std::vector<Json> answers = a.receivedOfType("FILE_RESUME_INFO");
    ASSERT_GE(answers.size(), 1u);
    const qint64 resumedAt = answers[0]["offsets"][files[1]->fileId.toStdString()].get<qint64>();
    EXPECT_GT(resumedAt, 0);
    EXPECT_EQ(resumedAt % kMiB, 0);
    // The first chunk after the resume request starts at the receiver's offset.
    bool afterRequest = false;
    std::optional<qint64> firstResumed;
    for (const PeerMessage &m : b.node.received) {
        afterRequest = afterRequest || m.type() == QLatin1String("FILE_RESUME_REQUEST");
        if (afterRequest && !firstResumed && m.type() == QLatin1String("FILE_CHUNK"))
            firstResumed = m.data["payload"]["offset"].get<qint64>();
    }
    EXPECT_EQ(firstResumed, resumedAt);
}

// No answer in time: refused. A late yes, or one from another device, changes nothing; the
// receiver that accepted late sees no chunk and stalls.
TEST(FileTransferServiceTest, LateOrForeignAcceptanceHasNoEffect)
{
    FileTransferDurations durations;
    durations.answerWait = 400ms;
    durations.stallLimit = 300ms;
    Host a(QStringLiteral("Sender"), durations), b(QStringLiteral("Receiver"), durations),
        c(QStringLiteral("Other"), durations);
    link(a, b);
    link(a, c);
    const TransferFilePtr file =
        sourceFile(a.node.paths.filePath(QStringLiteral("src")), QStringLiteral("a.txt"), "hello");
    QCoro::Task<bool> sending = a.service->sendFiles(b.id(), {file});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.service->allSessions().isEmpty(); }, 5000));
    const QString transferId = b.service->allSessions()[0]->transferId;
    c.sendRaw(a, "FILE_TRANSFER_ACCEPT", Json::object({{"transferId", transferId.toStdString()}}));

    EXPECT_FALSE(await(std::move(sending)));
    EXPECT_EQ(statusOf(*a.service, transferId), TransferStatus::rejected);
    await(b.service->acceptIncoming(transferId));
    ASSERT_TRUE(waitForStatus(*b.service, transferId, TransferStatus::error, 5000));
    EXPECT_EQ(statusOf(*a.service, transferId), TransferStatus::rejected);
    EXPECT_TRUE(b.receivedOfType("FILE_CHUNK").empty());
}

// A receiver speaking by hand answers the resume request with an offset the file cannot have,
// or none: the sender starts that file again at 0.
TEST(FileTransferServiceTest, ResumeOffsetsOutsideTheFileRestartItAtZero)
{
    const QByteArray bytes = randomBytes(24 * kMiB);
    const std::optional<qint64> answers[] = {24 * kMiB + 1, -5, std::nullopt};
    for (const std::optional<qint64> &answer : answers) {
        SCOPED_TRACE(answer ? *answer : -1);
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        await(b.service->dispose()); // b's side is played by hand
        const TransferFilePtr file =
            sourceFile(a.node.paths.filePath(QStringLiteral("src")), QStringLiteral("big.bin"), bytes);
        QCoro::Task<bool> sending = a.service->sendFiles(b.id(), {file});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !b.receivedOfType("FILE_TRANSFER_REQUEST").empty(); }, 5000));
        const std::string transferId = b.receivedOfType("FILE_TRANSFER_REQUEST")[0]["transferId"];
        b.sendRaw(a, "FILE_TRANSFER_ACCEPT", Json::object({{"transferId", transferId}}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !b.receivedOfType("FILE_CHUNK").empty(); }, 5000));
        await(b.node.service->disconnectPeer(a.id()));
        EXPECT_FALSE(await(std::move(sending)));

        // Generous limits: 24 MiB through two services in one process takes long under sanitizers.
        // Every resume request is answered the same way: when both sides redial at once, one of
        // the new connections is dropped and the sender asks again, as it would a real receiver.
        Json offsets = Json::object();
        if (answer)
            offsets[file->fileId.toStdString()] = *answer;
        size_t seenBefore = 0; // where the messages after the latest answer begin
        const auto nextOf = [&](const char *type) {
            for (size_t i = seenBefore; i < b.node.received.size(); ++i)
                if (b.node.received[i].type() == QLatin1String(type))
                    return i;
            return b.node.received.size();
        };
        bool done = false;
        for (int round = 0; round < 5 && !done; ++round) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return nextOf("FILE_RESUME_REQUEST") < b.node.received.size(); }, 30000));
            seenBefore = nextOf("FILE_RESUME_REQUEST") + 1;
            b.sendRaw(a, "FILE_RESUME_INFO", Json::object({{"transferId", transferId}, {"offsets", offsets}}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return nextOf("FILE_TRANSFER_COMPLETE") < b.node.received.size()
                                                     || nextOf("FILE_RESUME_REQUEST") < b.node.received.size(); }, 90000));
            done = nextOf("FILE_TRANSFER_COMPLETE") < b.node.received.size();
        }
        ASSERT_TRUE(done);
        std::vector<qint64> resumed;
        for (size_t i = seenBefore; i < b.node.received.size(); ++i)
            if (b.node.received[i].type() == QLatin1String("FILE_CHUNK"))
                resumed.push_back(b.node.received[i].data["payload"]["offset"].get<qint64>());
        ASSERT_EQ(resumed.size(), 24u);
        EXPECT_EQ(resumed.front(), 0);
        EXPECT_EQ(resumed.back(), 23 * kMiB);
        // The sender ends the transfer once its completion has left this host, a little after
        // the receiver may already have read it.
        EXPECT_TRUE(waitForStatus(*a.service, QString::fromStdString(transferId), TransferStatus::completed));
    }
}

// A completion that comes before the last byte (chunks lost on a dropped connection) does not
// save the part as the whole file.
TEST(FileTransferServiceTest, ACompletionBeforeTheLastByteIsNoSavedFile)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "short.bin", 6)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::error));
    EXPECT_EQ(b.service->sessionById(QStringLiteral("t-1"))->files[0]->status, TransferStatus::error);
    EXPECT_EQ(filesBelow(b.saveDir()), QStringList());
}

// Another device joining the sender's connected list mid-file (as when the peer's connection is
// replaced) makes the sender ask where the receiver is; the file still arrives whole and the
// send reports success.
// Another device connecting and leaving while a file is sent leaves the receiver's link as it
// was: no resume request, no pause (a new connection of the receiver itself asks, as the link
// drop tests show).
TEST(FileTransferServiceTest, AnotherDeviceComingAndGoingDoesNotInterruptAFile)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver")), c(QStringLiteral("Other"));
    link(a, b);
    b.answerOffers(true);
    const QByteArray big = randomBytes(24 * kMiB);
    const TransferFilePtr file =
        sourceFile(a.node.paths.filePath(QStringLiteral("src")), QStringLiteral("big.bin"), big);
    bool joined = false, left = false;
    QObject context;
    QObject::connect(a.service.get(), &FileTransferService::sessions, &context,
                     [&](const QList<TransferSessionPtr> &) {
                         if (!joined && file->progress > 0.1) {
                             joined = true;
                             const QString key = a.node.crypto.generateSessionKey();
                             a.node.stored.insert(c.id(), c.node.storedAs(key, c.node.port()));
                             c.node.stored.insert(a.id(), a.node.storedAs(key, a.node.port()));
                             launch(c.node.service->reconnect(a.node.storedAs(key, a.node.port())));
                         }
                         if (joined && !left && a.node.service->isConnected(c.id())) {
                             left = true;
                             launch(c.node.service->closeAll());
                         }
                     });
    EXPECT_TRUE(await(a.service->sendFiles(b.id(), {file})));
    EXPECT_TRUE(left) << "the other device was connected and left during the file";
    const QString transferId = a.service->allSessions()[0]->transferId;
    ASSERT_TRUE(waitForStatus(*b.service, transferId, TransferStatus::completed));
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("big.bin"))), big);
    EXPECT_EQ(b.receivedOfType("FILE_RESUME_REQUEST").size(), 0u);
}

// Closing the window closes the writers of unfinished files; their part files stay for later.
TEST(FileTransferServiceTest, DisposeClosesPartFilesAndKeepsThem)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "half.bin", 6)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    const QString part = QDir(b.saveDir()).filePath(QStringLiteral(".t-1_f-1.part"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() == 3; }, 5000));
    EXPECT_EQ(openPartFiles(), 1);

    await(b.service->dispose());
    EXPECT_EQ(openPartFiles(), 0);
    EXPECT_EQ(readFile(part), QByteArray("abc"));
}

// A receiver that restarts brings back its accepted transfer as reconnecting and answers the
// sender's resume request from its part files: a part file the user deleted, or one longer than
// its file, starts that file again at 0. The chunks then complete the same files.
TEST(FileTransferServiceTest, AReceiverResumesFromItsPartFilesAfterARestart)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request("t-1", {fileMeta("f-1", "kept.bin", 6), fileMeta("f-2", "deleted.bin", 4),
                              fileMeta("f-3", "longer.bin", 4, "sub/longer.bin")}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "wx"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-3", 0, "12"));
    const QDir save(b.saveDir());
    const QString kept = save.filePath(QStringLiteral(".t-1_f-1.part"));
    const QString deleted = save.filePath(QStringLiteral(".t-1_f-2.part"));
    const QString longer = save.filePath(QStringLiteral("sub/.t-1_f-3.part"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(longer).size() == 2; }, 5000));
    ASSERT_EQ(b.records().size(), 1);

    b.stop();
    ASSERT_TRUE(QFile::remove(deleted));
    writeFile(longer, "123456");
    b.start();

    const TransferSessionPtr back = b.service->sessionById(QStringLiteral("t-1"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, TransferStatus::reconnecting);
    EXPECT_EQ(back->peerId, a.id());
    EXPECT_DOUBLE_EQ(back->files[0]->progress, 0.5);
    EXPECT_EQ(back->files[2]->relativePath, QStringLiteral("sub/longer.bin"));
    EXPECT_FALSE(QFileInfo::exists(longer)) << "a part file longer than its file is no prefix of it";

    a.sendRaw(b, "FILE_RESUME_REQUEST",
              Json::object({{"transferId", "t-1"}, {"fileIds", Json::array({"f-1", "f-2", "f-3"})}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.receivedOfType("FILE_RESUME_INFO").empty(); }, 5000));
    EXPECT_EQ(dumpJson(a.receivedOfType("FILE_RESUME_INFO")[0]),
              "{\"transferId\":\"t-1\",\"offsets\":{\"f-1\":3,\"f-2\":0,\"f-3\":0}}");
    EXPECT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 3, "def"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "wxyz"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-3", 0, "1234"));
    for (const char *id : {"f-1", "f-2", "f-3"})
        a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", id));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed, 5000));
    EXPECT_EQ(readFile(save.filePath(QStringLiteral("kept.bin"))), "abcdef");
    EXPECT_EQ(readFile(save.filePath(QStringLiteral("deleted.bin"))), "wxyz");
    EXPECT_EQ(readFile(save.filePath(QStringLiteral("sub/longer.bin"))), "1234");
    EXPECT_EQ(filesBelow(b.saveDir()),
              QStringList({QStringLiteral("deleted.bin"), QStringLiteral("kept.bin"),
                           QStringLiteral("sub/longer.bin")}));
    EXPECT_TRUE(b.records().isEmpty()) << "the record goes when the transfer ends";
}

// A transfer waiting for its sender after a restart can be taken off the list: its part files
// and record go, and the sender, if connected, is told so that it stops asking. A refusal
// leaves nothing either.
TEST(FileTransferServiceTest, RemovingOrRefusingATransferLeavesNothingBehind)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-1", {fileMeta("f-1", "half.bin", 6)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    EXPECT_FALSE(await(b.service->removeTransfer(QStringLiteral("t-1")))) << "it is running";
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    const QString part = QDir(b.saveDir()).filePath(QStringLiteral(".t-1_f-1.part"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() == 3; }, 5000));
    b.restart();
    ASSERT_EQ(statusOf(*b.service, QStringLiteral("t-1")), TransferStatus::reconnecting);

    EXPECT_TRUE(await(b.service->removeTransfer(QStringLiteral("t-1"))));
    EXPECT_FALSE(b.service->sessionById(QStringLiteral("t-1")));
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_TRUE(b.records().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.receivedOfType("FILE_TRANSFER_ERROR").empty(); }, 5000));
    EXPECT_EQ(a.receivedOfType("FILE_TRANSFER_ERROR")[0]["transferId"], "t-1");
    b.restart();
    EXPECT_TRUE(b.service->allSessions().isEmpty());

    b.answerOffers(false);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST", request("t-2", {fileMeta("f-1", "no.bin", 6)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.receivedOfType("FILE_TRANSFER_REJECT").empty(); }, 5000));
    b.restart();
    EXPECT_TRUE(b.service->allSessions().isEmpty());
    EXPECT_TRUE(filesBelow(b.saveDir()).isEmpty());
}

// At start, records and part files nobody came back to for a week are deleted, one log line
// each; newer ones come back. Part files of this application's shape without a record go after
// a week too; other hidden files in the save folder are not touched.
TEST(FileTransferServiceTest, TransfersLeftForAWeekAreRemovedAtStart)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    const QDir save(b.saveDir());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto age = [](const QString &path, const QDateTime &when) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    };
    struct Case
    {
        const char *transferId;
        int daysOld;
        bool kept;
    };
    const Case cases[] = {{"t-old", 8, false}, {"t-recent", 6, true}};
    for (const Case &c : cases) {
        a.sendRaw(b, "FILE_TRANSFER_REQUEST", request(c.transferId, {fileMeta("f-1", "x.bin", 6)}));
        ASSERT_TRUE(waitForStatus(*b.service, QLatin1String(c.transferId), TransferStatus::transferring));
        a.sendRaw(b, "FILE_CHUNK", chunk(c.transferId, "f-1", 0, "abc"));
    }
    const auto partOf = [&](const Case &c) {
        return save.filePath(QStringLiteral(".%1_f-1.part").arg(QLatin1String(c.transferId)));
    };
    for (const Case &c : cases)
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(partOf(c)).size() == 3; }, 5000));
    b.stop();
    for (const Case &c : cases) {
        const QDateTime when = now.addDays(-c.daysOld);
        age(partOf(c), when);
        for (const QString &name : b.records())
            if (readFile(QDir(b.journalDir()).filePath(name)).contains(c.transferId))
                age(QDir(b.journalDir()).filePath(name), when);
    }
    const QString orphan = save.filePath(QStringLiteral(".6f1c5e0a-8f7e-4c1b-9a55-0d2b1f6a7c31_"
                                                        "0b9d7a2e-3c4f-4e8a-b1d2-5f6a7b8c9d0e.part"));
    const QString orphanRecent = save.filePath(QStringLiteral(".1f1c5e0a-8f7e-4c1b-9a55-0d2b1f6a7c31_"
                                                              "0b9d7a2e-3c4f-4e8a-b1d2-5f6a7b8c9d0e.part"));
    const QString usersOwn = save.filePath(QStringLiteral(".notes.part"));
    for (const QString &path : {orphan, orphanRecent, usersOwn})
        writeFile(path, "x");
    age(orphan, now.addDays(-8));
    age(usersOwn, now.addDays(-30));

    LogCapture log;
    b.start();
    for (const Case &c : cases) {
        EXPECT_EQ(bool(b.service->sessionById(QLatin1String(c.transferId))), c.kept) << c.transferId;
        EXPECT_EQ(QFileInfo::exists(partOf(c)), c.kept) << c.transferId;
    }
    ASSERT_EQ(b.records().size(), 1);
    // Coming back is no news: the kept record still ages from its transfer's last change.
    EXPECT_LT(QFileInfo(QDir(b.journalDir()).filePath(b.records()[0])).lastModified(), now.addDays(-5));
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo::exists(orphanRecent));
    EXPECT_TRUE(QFileInfo::exists(usersOwn));
    EXPECT_EQ(log.count(QStringLiteral("7 日以上再開されなかった")), 2) << log.messages().join(u'\n').toStdString();
}

// A sender that restarts mid-file resumes by itself from the receiver's offset; a source file
// changed meanwhile ends the transfer in error instead of mixing two versions, and the receiver
// saves nothing and keeps no part file.
TEST(FileTransferServiceTest, ASenderResumesAfterARestartUnlessTheSourceChanged)
{
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "source changed" : "source unchanged");
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        b.answerOffers(true);
        const QString from = a.node.paths.filePath(QStringLiteral("src"));
        const QByteArray big = randomBytes(24 * kMiB + 5);
        const TransferFilePtr file = sourceFile(from, QStringLiteral("big.bin"), big);
        launch(a.service->sendFiles(b.id(), {file}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return file->progress > 0.1; }, 10000));
        const QString transferId = a.service->allSessions().value(0)->transferId;
        a.stop();
        ASSERT_EQ(a.records().size(), 1);
        if (changed) {
            QFile source(*file->localPath);
            ASSERT_TRUE(source.open(QIODevice::ReadWrite));
            ASSERT_TRUE(source.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60),
                                           QFileDevice::FileModificationTime));
        }
        a.start(); // b is still connected: the resume starts at once

        const TransferStatus expected = changed ? TransferStatus::error : TransferStatus::completed;
        ASSERT_TRUE(waitForStatus(*a.service, transferId, expected, 20000))
            << toString(statusOf(*a.service, transferId));
        ASSERT_TRUE(waitForStatus(*b.service, transferId, expected, 5000));
        const std::vector<Json> asked = b.receivedOfType("FILE_RESUME_REQUEST");
        ASSERT_EQ(asked.size(), 1u);
        const qint64 resumedAt = a.receivedOfType("FILE_RESUME_INFO").at(0)["offsets"]
                                     [file->fileId.toStdString()].get<qint64>();
        EXPECT_GT(resumedAt, 0);
        EXPECT_TRUE(a.records().isEmpty());
        EXPECT_TRUE(b.records().isEmpty());
        if (changed) {
            EXPECT_TRUE(filesBelow(b.saveDir()).isEmpty()) << filesBelow(b.saveDir()).join(u' ').toStdString();
        } else {
            EXPECT_EQ(QCryptographicHash::hash(readFile(QDir(b.saveDir()).filePath(QStringLiteral("big.bin"))),
                                               QCryptographicHash::Sha256),
                      QCryptographicHash::hash(big, QCryptographicHash::Sha256));
        }
    }
}

// The resume wait ends when its time is up after the request, neither before nor after: an
// answer 100 ms before its end (counted from when the request arrived) is taken, one 100 ms
// after it is not (the transfer stays waiting for the next listing of the peer). The wait is
// shortened here; that a deadline keeps its time to the millisecond is the deadline's own test.
TEST(FileTransferServiceTest, AResumeAnswerCountsUntilTheWaitsLastMoment)
{
    FileTransferDurations durations;
    durations.resumeWait = 1000ms;
    for (const auto &[delay, taken] : {std::pair{900ms, true}, std::pair{1100ms, false}}) {
        SCOPED_TRACE(delay.count());
        Host a(QStringLiteral("Sender"), durations), b(QStringLiteral("Receiver"));
        link(a, b);
        await(b.service->dispose()); // b's side is played by hand
        const TransferFilePtr file = sourceFile(a.node.paths.filePath(QStringLiteral("src")),
                                                QStringLiteral("f.bin"), randomBytes(3 * kMiB));
        // A sender that was stopped mid-transfer: restarted, it asks b where to go on.
        a.stop();
        transfer::TransferRecord record;
        record.session = std::make_shared<TransferSession>(QStringLiteral("t-1"), TransferDirection::send,
                                                           QList<TransferFilePtr>{file}, b.id(),
                                                           TransferStatus::transferring);
        record.sourceModified[file->fileId] = *transfer::SourceFile::modifiedMsOf(*file->localPath);
        transfer::TransferJournal(a.journalDir()).save(record);
        bool answered = false;
        QObject context;
        QObject::connect(b.node.service.get(), &ConnectionService::message, &context,
                         [&, delay = delay](const PeerMessage &m) {
                             if (m.type() != QLatin1String("FILE_RESUME_REQUEST"))
                                 return;
                             QTimer::singleShot(delay, Qt::PreciseTimer, &context, [&] {
                                 Json offsets = Json::object({{file->fileId.toStdString(), 0}});
                                 launch(b.node.service->sendTo(
                                     a.id(), peerMessage("FILE_RESUME_INFO",
                                                         Json::object({{"transferId", "t-1"},
                                                                       {"offsets", offsets}}))));
                                 answered = true;
                             });
                         });
        a.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
        if (taken) {
            EXPECT_TRUE(waitForStatus(*a.service, QStringLiteral("t-1"), TransferStatus::completed, 10000));
            EXPECT_TRUE(QTest::qWaitFor([&] { return b.receivedOfType("FILE_TRANSFER_COMPLETE").size() == 1; }, 10000));
            EXPECT_EQ(b.receivedOfType("FILE_CHUNK").size(), 3u);
        } else {
            // The late answer has reached the sender; taken, it would start the chunks.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !a.receivedOfType("FILE_RESUME_INFO").empty(); }, 5000));
            EXPECT_FALSE(QTest::qWaitFor([&] {
                return statusOf(*a.service, QStringLiteral("t-1")) != TransferStatus::reconnecting
                       || !b.receivedOfType("FILE_CHUNK").empty();
            }, 500));
            EXPECT_EQ(statusOf(*a.service, QStringLiteral("t-1")), TransferStatus::reconnecting);
            EXPECT_TRUE(b.receivedOfType("FILE_CHUNK").empty());
        }
    }
}

// A file completed before the restart comes back completed where it was saved; only the other
// one is resumed, and it is not saved a second time under a new name.
TEST(FileTransferServiceTest, AFileCompletedBeforeARestartStaysCompleted)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request("t-1", {fileMeta("f-1", "done.bin", 3), fileMeta("f-2", "half.bin", 6)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "123"));
    const QDir save(b.saveDir());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(save.filePath(QStringLiteral(".t-1_f-2.part"))).size() == 3; }, 5000));
    b.restart();

    const TransferSessionPtr back = b.service->sessionById(QStringLiteral("t-1"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files[0]->status, TransferStatus::completed);
    EXPECT_EQ(back->files[0]->localPath, save.filePath(QStringLiteral("done.bin")));
    a.sendRaw(b, "FILE_RESUME_REQUEST", Json::object({{"transferId", "t-1"}, {"fileIds", Json::array({"f-2"})}}));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 3, "456"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-2"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed, 5000));
    EXPECT_EQ(filesBelow(b.saveDir()), QStringList({QStringLiteral("done.bin"), QStringLiteral("half.bin")}));
    EXPECT_EQ(readFile(save.filePath(QStringLiteral("half.bin"))), "123456");
}

// A sender that restarted before it noted a file as done asks for it again: the saved file
// answers its full size and is never opened again, neither by re-sent bytes nor by a repeated
// completion, which leaves it and its transfer as they were. Each id is answered once.
TEST(FileTransferServiceTest, ASavedFileAskedForAgainAnswersItsSizeAndStaysAsItIs)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request("t-1", {fileMeta("f-1", "one.bin", 3), fileMeta("f-2", "two.bin", 3)}));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    a.sendRaw(b, "FILE_RESUME_REQUEST",
              Json::object({{"transferId", "t-1"}, {"fileIds", Json::array({"f-1", "f-2", "f-1"})}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.receivedOfType("FILE_RESUME_INFO").size() == 1; }, 5000));
    EXPECT_EQ(dumpJson(a.receivedOfType("FILE_RESUME_INFO")[0]),
              "{\"transferId\":\"t-1\",\"offsets\":{\"f-1\":3,\"f-2\":0}}");
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "XYZ"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
    a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, "123"));
    a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-2"));
    ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed, 5000));
    EXPECT_EQ(filesBelow(b.saveDir()), QStringList({QStringLiteral("one.bin"), QStringLiteral("two.bin")}));
    EXPECT_EQ(readFile(QDir(b.saveDir()).filePath(QStringLiteral("one.bin"))), "abc");
    EXPECT_EQ(b.service->sessionById(QStringLiteral("t-1"))->files[0]->status, TransferStatus::completed);
}

// The receiver may be killed at any point around saving a file; every one restarts into a state
// from which the transfer completes with each file saved once: before the completion is noted
// (the full part file is resumed at its size), between the note and the rename (the rename is
// finished at start), and after the last rename but before the record goes.
TEST(FileTransferServiceTest, EveryKillPointAroundSavingAFileRestartsIntoOneThatCompletes)
{
    enum class KillPoint { beforeNote, beforeRename, beforeRecordRemoval };
    for (const KillPoint point : {KillPoint::beforeNote, KillPoint::beforeRename, KillPoint::beforeRecordRemoval}) {
        SCOPED_TRACE(int(point));
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        b.answerOffers(true);
        a.sendRaw(b, "FILE_TRANSFER_REQUEST",
                  request("t-1", {fileMeta("f-1", "done.bin", 3), fileMeta("f-2", "half.bin", 6, "sub/half.bin")}));
        ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::transferring));
        const QDir save(b.saveDir());
        const QString part1 = save.filePath(QStringLiteral(".t-1_f-1.part"));
        const QString part2 = save.filePath(QStringLiteral("sub/.t-1_f-2.part"));
        a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-1", 0, "abc"));
        a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 0, point == KillPoint::beforeRecordRemoval ? "123456" : "123"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part1).size() == 3 && QFileInfo(part2).size() > 0; }, 5000));
        b.stop();
        // What a kill at that point leaves on disk.
        transfer::TransferJournal journal(b.journalDir());
        const auto noteSaved = [&](const char *fileId, const QString &at) {
            TransferFile saved(QLatin1String(fileId), QFileInfo(at).fileName(), 0, TransferFile::kDefaultMimeType,
                               at, std::nullopt);
            journal.noteCompleted(TransferDirection::receive, QStringLiteral("t-1"), saved);
        };
        if (point != KillPoint::beforeNote)
            noteSaved("f-1", save.filePath(QStringLiteral("done.bin")));
        if (point == KillPoint::beforeRecordRemoval) {
            ASSERT_TRUE(QFile::rename(part1, save.filePath(QStringLiteral("done.bin"))));
            noteSaved("f-2", save.filePath(QStringLiteral("sub/half.bin")));
            ASSERT_TRUE(QFile::rename(part2, save.filePath(QStringLiteral("sub/half.bin"))));
        }
        b.start();

        if (point == KillPoint::beforeRecordRemoval) {
            EXPECT_FALSE(b.service->sessionById(QStringLiteral("t-1")));
            EXPECT_TRUE(b.records().isEmpty());
        } else {
            ASSERT_EQ(statusOf(*b.service, QStringLiteral("t-1")), TransferStatus::reconnecting);
            a.sendRaw(b, "FILE_RESUME_REQUEST",
                      Json::object({{"transferId", "t-1"}, {"fileIds", Json::array({"f-1", "f-2"})}}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return a.receivedOfType("FILE_RESUME_INFO").size() == 1; }, 5000));
            EXPECT_EQ(dumpJson(a.receivedOfType("FILE_RESUME_INFO")[0]),
                      "{\"transferId\":\"t-1\",\"offsets\":{\"f-1\":3,\"f-2\":3}}");
            a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-1"));
            a.sendRaw(b, "FILE_CHUNK", chunk("t-1", "f-2", 3, "456"));
            a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("t-1", "f-2"));
            ASSERT_TRUE(waitForStatus(*b.service, QStringLiteral("t-1"), TransferStatus::completed, 5000));
            EXPECT_TRUE(b.records().isEmpty());
        }
        EXPECT_EQ(filesBelow(b.saveDir()), QStringList({QStringLiteral("done.bin"), QStringLiteral("sub/half.bin")}));
        EXPECT_EQ(readFile(save.filePath(QStringLiteral("done.bin"))), "abc");
        EXPECT_EQ(readFile(save.filePath(QStringLiteral("sub/half.bin"))), "123456");
    }
}

// Part files left without a record in a sub-folder of the save folder go after a week too (the
// folders they were made in are remembered); a folder that holds none any more is forgotten.
TEST(FileTransferServiceTest, OrphanPartFilesInSubFoldersGoAfterAWeek)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    const QString id = QStringLiteral("6f1c5e0a-8f7e-4c1b-9a55-0d2b1f6a7c31");
    a.sendRaw(b, "FILE_TRANSFER_REQUEST",
              request(id.toLatin1().constData(),
                      {fileMeta("0b9d7a2e-3c4f-4e8a-b1d2-5f6a7b8c9d0e", "x.bin", 6, "deep/er/x.bin")}));
    ASSERT_TRUE(waitForStatus(*b.service, id, TransferStatus::transferring));
    a.sendRaw(b, "FILE_CHUNK", chunk(id.toLatin1().constData(), "0b9d7a2e-3c4f-4e8a-b1d2-5f6a7b8c9d0e", 0, "abc"));
    const QString part = QDir(b.saveDir()).filePath(QStringLiteral("deep/er/.%1_0b9d7a2e-3c4f-4e8a-b1d2-5f6a7b8c9d0e.part").arg(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() == 3; }, 5000));
    b.stop();
    // The record is lost (unreadable), and the part file is a week old.
    for (const QString &name : b.records())
        writeFile(QDir(b.journalDir()).filePath(name), "{broken");
    {
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-8), QFileDevice::FileModificationTime));
    }
    b.start();
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_TRUE(b.records().isEmpty());
    EXPECT_TRUE(transfer::TransferJournal(b.journalDir()).partFolders().isEmpty());
}

// The mode for all devices answers first; while it asks, a trusted device's offer is taken
// without a question (and without a turn through the screens).
TEST(FileTransferServiceTest, OffersAreAnsweredByTheModeForAllThenByTheDevicesTrust)
{
    struct Case
    {
        ReceiveMode forAll;
        bool trusted;
        ReceiveMode answer;
    };
    const Case cases[] = {
        {ReceiveMode::ask, false, ReceiveMode::ask},       {ReceiveMode::ask, true, ReceiveMode::accept},
        {ReceiveMode::accept, false, ReceiveMode::accept}, {ReceiveMode::accept, true, ReceiveMode::accept},
        {ReceiveMode::reject, false, ReceiveMode::reject}, {ReceiveMode::reject, true, ReceiveMode::reject},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.forAll) << ", trusted " << c.trusted);
        EXPECT_EQ(offerAnswer(c.forAll, c.trusted), c.answer);
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        QStringList askedFor;
        b.service->receivePolicy = [&](const QString &peerId) {
            askedFor << peerId;
            return offerAnswer(c.forAll, c.trusted);
        };
        QSignalSpy asked(b.service.get(), &FileTransferService::incomingRequests);
        QSignalSpy answered(b.service.get(), &FileTransferService::incomingAutoAnswered);
        b.answerOffers(true); // what the user says when asked
        const TransferFilePtr file =
            sourceFile(a.node.paths.filePath(QStringLiteral("source")), QStringLiteral("a.txt"), "hello");
        const bool sent = await(a.service->sendFiles(b.id(), {file}));
        EXPECT_EQ(askedFor, QStringList{a.id()});
        EXPECT_EQ(sent, c.answer != ReceiveMode::reject);
        EXPECT_EQ(asked.count(), c.answer == ReceiveMode::ask ? 1 : 0);
        ASSERT_EQ(answered.count(), c.answer == ReceiveMode::ask ? 0 : 1);
        if (c.answer != ReceiveMode::ask) {
            EXPECT_EQ(answered.at(0).at(1).toBool(), c.answer == ReceiveMode::accept);
        }
        const QString saved = QDir(b.saveDir()).filePath(QStringLiteral("a.txt"));
        if (sent) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(saved) == "hello"; }, 5000));
        } else {
            EXPECT_FALSE(QFileInfo::exists(saved));
        }
    }
}

// Either side stops a running file: both end as cancelled, nothing is left on disk, a chunk
// still on its way makes no part file again, and the link stays.
TEST(FileTransferServiceTest, ACancelledTransferLeavesNothingOnEitherSide)
{
    for (const bool bySender : {true, false}) {
        SCOPED_TRACE(bySender ? "cancelled by the sender" : "cancelled by the receiver");
        Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
        link(a, b);
        b.answerOffers(true);
        const TransferFilePtr file = sourceFile(a.node.paths.filePath(QStringLiteral("source")),
                                                QStringLiteral("big.bin"), randomBytes(96 * kMiB));
        std::optional<bool> sent;
        QCoro::connect(a.service->sendFiles(b.id(), {file}), a.service.get(), [&](bool s) { sent = s; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !b.service->allSessions().isEmpty()
                                                 && b.service->allSessions()[0]->files[0]->progress > 0; }, 10000));
        const QString transferId = b.service->allSessions()[0]->transferId;
        ASSERT_LT(b.service->allSessions()[0]->files[0]->progress, 1.0);
        FileTransferService &canceller = bySender ? *a.service : *b.service;
        EXPECT_TRUE(await(canceller.cancelTransfer(transferId)));
        EXPECT_FALSE(await(canceller.cancelTransfer(transferId))) << "nothing left to cancel";

        ASSERT_TRUE(QTest::qWaitFor([&] { return sent.has_value(); }, 10000));
        EXPECT_FALSE(*sent);
        for (Host *host : {&a, &b}) {
            ASSERT_TRUE(waitForStatus(*host->service, transferId, TransferStatus::error)) << host->id().toStdString();
            EXPECT_EQ(host->service->sessionById(transferId)->ending, TransferEnding::cancelled);
            EXPECT_TRUE(host->records().isEmpty());
        }
        const std::vector<Json> told = (bySender ? b : a).receivedOfType("FILE_TRANSFER_ERROR");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]["error"], "cancelled");
        // A first chunk still on its way (the start of the file again) makes no part file: the
        // chunks from mid-file are refused by their offsets anyway.
        a.sendRaw(b, "FILE_CHUNK", Json::object({{"transferId", transferId.toStdString()},
                                                 {"fileId", file->fileId.toStdString()}, {"offset", 0},
                                                 {"data", QByteArray("abc").toBase64().toStdString()}}));
        // Everything sent before is behind this message.
        a.sendRaw(b, "FILE_TRANSFER_COMPLETE", fileRef("marker", "f"));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const Json &m : b.receivedOfType("FILE_TRANSFER_COMPLETE"))
                if (m["transferId"] == "marker")
                    return true;
            return false;
        }, 5000));
        EXPECT_EQ(filesBelow(b.saveDir()), QStringList());
        EXPECT_TRUE(a.node.service->isConnected(b.id()));
        EXPECT_TRUE(b.service->history().entries().empty());
    }
}

// What was sent and received is listed again after a restart, from the history; the history
// keeps the newest entries, and clearing it takes the earlier transfers off the list.
TEST(FileTransferServiceTest, FinishedTransfersOutliveARestartThroughTheHistory)
{
    Host a(QStringLiteral("Sender")), b(QStringLiteral("Receiver"));
    link(a, b);
    b.answerOffers(true);
    const QString from = a.node.paths.filePath(QStringLiteral("source"));
    const QList<TransferFilePtr> files{sourceFile(from, QStringLiteral("one.txt"), "1"),
                                       sourceFile(from, QStringLiteral("two.txt"), "22")};
    ASSERT_TRUE(await(a.service->sendFiles(b.id(), files)));
    const QString transferId = a.service->allSessions()[0]->transferId;
    ASSERT_TRUE(waitForStatus(*b.service, transferId, TransferStatus::completed));
    a.restart();
    b.restart();
    for (Host *host : {&a, &b}) {
        const bool sender = host == &a;
        const auto &entries = host->service->history().entries();
        ASSERT_EQ(entries.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const QString name = i == 0 ? QStringLiteral("one.txt") : QStringLiteral("two.txt");
            EXPECT_EQ(entries[i].fileName, name);
            EXPECT_EQ(entries[i].path, QDir(sender ? from : b.saveDir()).filePath(name));
            EXPECT_EQ(entries[i].size, i + 1);
            EXPECT_EQ(entries[i].peerName, sender ? QStringLiteral("Receiver") : QStringLiteral("Sender"));
            EXPECT_EQ(entries[i].direction, sender ? TransferDirection::send : TransferDirection::receive);
        }
        const QList<TransferSessionPtr> listed = host->service->allSessions();
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed[0]->transferId, transferId);
        EXPECT_EQ(listed[0]->status, TransferStatus::completed);
        EXPECT_EQ(listed[0]->files.size(), 2);
    }
    EXPECT_TRUE(await(b.service->removeTransfer(transferId)));
    EXPECT_TRUE(b.service->allSessions().isEmpty());
    EXPECT_EQ(b.service->history().entries().size(), 2u) << "taken off the list, kept in the history";
    ASSERT_TRUE(a.service->history().clear());
    EXPECT_TRUE(a.service->allSessions().isEmpty());
    a.restart();
    EXPECT_TRUE(a.service->history().entries().empty());

    // The last 500, newest last, also across a reload.
    const QString path = QDir(a.node.paths.applicationSupportDir()).filePath(QStringLiteral("cap.json"));
    {
        transfer::TransferHistory history(path);
        for (int i = 0; i < transfer::TransferHistory::kMaxEntries + 20; ++i)
            history.add({QStringLiteral("t%1").arg(i), TransferDirection::receive, QStringLiteral("f%1").arg(i),
                         QStringLiteral("/p/%1").arg(i), QStringLiteral("peer"), QStringLiteral("Peer"), i,
                         QDateTime::fromMSecsSinceEpoch(i, Qt::UTC)});
        ASSERT_EQ(history.entries().size(), size_t(transfer::TransferHistory::kMaxEntries));
    } // written as it goes away
    const transfer::TransferHistory reloaded(path);
    ASSERT_EQ(reloaded.entries().size(), size_t(transfer::TransferHistory::kMaxEntries));
    EXPECT_EQ(reloaded.entries().front().fileName, QStringLiteral("f20"));
    EXPECT_EQ(reloaded.entries().back().finishedAt, QDateTime::fromMSecsSinceEpoch(519, Qt::UTC));
}
