#include "shared/services/peer_connection.h"
#include "support/await.h"
#include "support/net_util.h"
#include "support/test_util.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// A PeerConnection on the accepting end of a loopback socket, with a RawPeer on the other.
class PeerConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        peer = std::make_unique<RawPeer>(server.serverPort());
        ASSERT_TRUE(QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 5000));
    }

    std::shared_ptr<PeerConnection> accept(PeerConnection::Options options = {})
    {
        auto connection = PeerConnection::create(server.nextPendingConnection(), crypto, true, options);
        connection->onClose = [this] { ++closes; };
        current = connection;
        QObject::connect(connection.get(), &PeerConnection::message,
                         [this](const Json &m) { received.push_back(m); });
        return connection;
    }
    // The connection must not outlive the fixture its callbacks point into.
    void TearDown() override
    {
        if (current) {
            current->onClose = nullptr;
            current->disconnect();
            current->abort();
            current.reset();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Bytes written by the peer with write(), and the wait until the connection has taken all
    // of them out of its socket (or has closed): only then has it seen what they hold.
    void write(const QByteArray &bytes)
    {
        peer->writeRaw(bytes);
        written += bytes.size();
    }
    bool waitAllRead()
    {
        return QTest::qWaitFor([this] { return current->isClosed() || readByConnection() >= written; }, 5000);
    }
    // What reached this host, less what still waits in the kernel and in the socket's buffer.
    // Counted in that order, so bytes arriving meanwhile make it smaller, never larger.
    qint64 readByConnection() const
    {
        const auto *socket = current->findChild<QTcpSocket *>();
        if (!socket || socket->socketDescriptor() < 0)
            return -1;
        const int fd = int(socket->socketDescriptor());
        tcp_info info{};
        socklen_t size = sizeof info;
        int queued = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, FIONREAD, &queued) != 0)
            return -1;
        return qint64(info.tcpi_bytes_received) - queued - socket->bytesAvailable();
    }

    PeerConnection::Options keyed()
    {
        PeerConnection::Options options;
        options.sessionKey = SessionKey::fromText(key).value();
        return options;
    }
    static Json clip(const char *text)
    {
        Json payload = Json::object();
        payload["content"] = text;
        return peerMessage("CLIPBOARD_SYNC", payload);
    }

    CryptoService crypto;
    QTcpServer server;
    std::unique_ptr<RawPeer> peer;
    QString key = crypto.generateSessionKey();
    std::vector<Json> received;
    qint64 written = 0;
    int closes = 0;
    std::shared_ptr<PeerConnection> current;
};

} // namespace

TEST_F(PeerConnectionTest, HelloIsTheFirstLineAndIsTakenOnce)
{
    auto connection = accept();
    write("not json\r\n");
    write("{\"type\":\"HELLO\",\"deviceName\":\"居間\"}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->hello().isCompleted(); }, 5000));
    const Result<Json> hello = await(connection->hello().wait());
    EXPECT_EQ(hello.error(), QStringLiteral("invalid hello"));
    ASSERT_TRUE(waitAllRead());
    EXPECT_FALSE(connection->isClosed());
    EXPECT_TRUE(received.empty()); // no key yet: the second line is dropped
}

// Lines cut anywhere (even inside a UTF-8 character), several per chunk, CR LF and blank
// lines all come out as the same messages, in order.
TEST_F(PeerConnectionTest, LinesAreAssembledAcrossChunks)
{
    auto connection = accept(keyed());
    // Each piece is read before the next is written.
    write("{\"deviceName\":\"居");
    ASSERT_TRUE(waitAllRead());
    write("\xe9");
    ASSERT_TRUE(waitAllRead());
    write("\x96\x93\"}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->hello().isCompleted(); }, 5000));
    EXPECT_EQ(jsonString(await(connection->hello().wait()).value(), "deviceName"),
              QStringLiteral("居間"));

    QByteArray lines;
    for (const char *text : {"one", "two", "three"}) {
        const QString sealed = crypto.encryptString(QString::fromUtf8(dumpJson(clip(text))), key).value();
        lines += "{\"enc\":\"" + sealed.toLatin1() + "\"}\r\n  \n";
    }
    const qsizetype cut = lines.size() / 2 + 7;
    write(lines.left(cut));
    ASSERT_TRUE(waitAllRead());
    write(lines.mid(cut));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 5000));
    EXPECT_EQ(received[0]["payload"]["content"], "one");
    EXPECT_EQ(received[2]["payload"]["content"], "three");
}

TEST_F(PeerConnectionTest, BadEnvelopesAreDroppedAndTheConnectionStays)
{
    auto connection = accept(keyed());
    peer->writePlain(Json::object({{"type", "HELLO"}}));
    const QString otherKey = crypto.generateSessionKey();
    const QString good = crypto.encryptString(QString::fromUtf8(dumpJson(clip("ok"))), key).value();
    const QString foreign = crypto.encryptString(QString::fromUtf8(dumpJson(clip("x"))), otherKey).value();
    peer->writeRaw("garbage\n");
    peer->writeRaw("{\"enc\":\"" + foreign.toLatin1() + "\"}\n");
    peer->writeRaw("{\"enc\":\"" + good.left(good.size() - 8).toLatin1() + "\"}\n");
    peer->writeRaw("{\"payload\":{},\"type\":\"CLIPBOARD_SYNC\"}\n"); // plain after the handshake
    peer->writeRaw("{\"enc\":42}\n");
    peer->writeRaw("{ \"enc\" : \"" + good.toLatin1() + "\" }\n"); // not compact, still an envelope
    // Compact, but with its slashes escaped: the JSON string's value still opens.
    // Long enough that its Base64 surely holds both characters.
    const std::string escaped(1500, 'e');
    const QString slashed = crypto.encryptString(QString::fromUtf8(dumpJson(clip(escaped.c_str()))), key).value();
    ASSERT_TRUE(slashed.contains(u'/') && slashed.contains(u'+'));
    peer->writeRaw("{\"enc\":\"" + slashed.toLatin1().replace("/", "\\/").replace("+", "\\u002B") + "\"}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(received[0]["payload"]["content"], "ok");
    EXPECT_EQ(received[1]["payload"]["content"], escaped);
    EXPECT_FALSE(connection->isClosed());
}

TEST_F(PeerConnectionTest, HeartbeatIsAnsweredAndDisconnectCloses)
{
    auto connection = accept(keyed());
    peer->writePlain(Json::object({{"type", "HELLO"}}));
    peer->writeSealed(peerMessage("HEARTBEAT"), key);
    const std::optional<Json> ack = peer->readSealed(key);
    ASSERT_TRUE(ack);
    EXPECT_EQ(dumpJson(*ack), QByteArray("{\"type\":\"HEARTBEAT_ACK\",\"payload\":{}}"));
    QSignalSpy ended(connection.get(), &PeerConnection::messagesEnded);
    peer->writeSealed(peerMessage("DISCONNECT", Json::object({{"reason", "user_initiated"}})), key);
    ASSERT_TRUE(ended.wait(5000));
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(received.empty());
    await(connection->close()); // nothing more happens
    EXPECT_EQ(closes, 1);
}

TEST_F(PeerConnectionTest, CloseSendsOneDisconnectAndRunsOnCloseOnce)
{
    auto connection = accept(keyed());
    await(connection->close());
    await(connection->close());
    EXPECT_EQ(closes, 1);
    const std::optional<Json> bye = peer->readSealed(key);
    ASSERT_TRUE(bye);
    EXPECT_EQ(dumpJson(*bye), QByteArray("{\"type\":\"DISCONNECT\",\"payload\":{\"reason\":\"user_initiated\"}}"));
    EXPECT_TRUE(peer->waitClosed());
    await(connection->sendMessage(clip("late"))); // after close: sends nothing, no error
    EXPECT_FALSE(peer->readLine(100));
}

TEST_F(PeerConnectionTest, KeylessConnectionSendsNothing)
{
    auto connection = accept();
    await(connection->sendMessage(clip("x")));
    await(connection->close()); // no key, so no DISCONNECT either
    EXPECT_FALSE(peer->readLine(200));
    EXPECT_EQ(closes, 1);
}

TEST_F(PeerConnectionTest, BufferCapIsExactly4194304Characters)
{
    auto connection = accept(keyed());
    write(QByteArray(PeerConnection::kMaxBufferedChars, 'a'));
    ASSERT_TRUE(waitAllRead()); // every one of them is buffered now
    EXPECT_FALSE(connection->isClosed());
    peer->writeRaw("a");
    EXPECT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 5000));
    EXPECT_EQ(closes, 1);
}

// The cap counts characters as the peer does, in UTF-16 units: a line of exactly the cap in
// three-byte characters (three times as many bytes) or in four-byte ones (two units each) is
// kept; one more character closes the link. Bytes that are no UTF-8 count as the most they could
// be: a byte of a four-byte lead's range counts two units even alone.
TEST_F(PeerConnectionTest, TheCapCountsUtf16UnitsNotBytes)
{
    struct Case
    {
        const char *character;
        qsizetype units;
    };
    for (const Case &c : {Case{"\xe5\xb1\x85", 1}, Case{"\xf0\x9f\x98\x80", 2}, Case{"\xff", 2}}) {
        SCOPED_TRACE(c.character);
        if (current) { // a fresh link for each case
            TearDown();
            written = 0;
            peer = std::make_unique<RawPeer>(server.serverPort());
            ASSERT_TRUE(QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 5000));
        }
        auto connection = accept(keyed());
        write(QByteArray(c.character).repeated(PeerConnection::kMaxBufferedChars / c.units));
        ASSERT_TRUE(waitAllRead());
        EXPECT_FALSE(connection->isClosed());
        peer->writeRaw("a");
        EXPECT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 5000));
    }
}

// The cap is for each line alone: a line just under it followed at once by the start of the
// next (read in the same piece) keeps the link; a single line over it closes the link even when
// its end is in the same read.
TEST_F(PeerConnectionTest, TheCapCountsEachLineAlone)
{
    auto connection = accept(keyed());
    QByteArray twoLines(PeerConnection::kMaxBufferedChars - 10, 'a');
    twoLines += '\n' + QByteArray(PeerConnection::kReadChunk, 'b') + '\n';
    write(twoLines);
    ASSERT_TRUE(waitAllRead());
    EXPECT_FALSE(connection->isClosed());
    peer->writeSealed(clip("after both"), key); // still delivered
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));

    peer->writeRaw(QByteArray(PeerConnection::kMaxBufferedChars + 1, 'c') + "\nd");
    EXPECT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 5000));
}

TEST_F(PeerConnectionTest, SilentPeerIsDroppedAfterTheLimit)
{
    PeerConnection::Options options = keyed();
    options.durations.heartbeatPeriod = 50ms;
    options.durations.silenceLimit = 200ms;
    auto connection = accept(options);
    connection->startHeartbeat();
    // Heartbeats go out while the peer is silent, then the connection is dropped without a word.
    const std::optional<Json> beat = peer->readSealed(key);
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["type"], "HEARTBEAT");
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 5000));
    EXPECT_TRUE(peer->waitClosed());
}

// Until the session key is known the peer is unauthenticated: it may make this side hold only
// what handshake lines need.
TEST_F(PeerConnectionTest, BeforeTheKeyOnlyHandshakeSizedLinesAreBuffered)
{
    auto connection = accept();
    write(QByteArray(PeerConnection::kMaxHandshakeChars, 'a'));
    ASSERT_TRUE(waitAllRead()); // every one of them is buffered now
    EXPECT_FALSE(connection->isClosed());
    peer->writeRaw("a");
    EXPECT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 5000));
}

TEST_F(PeerConnectionTest, OnceKeyedTheFullLineCapAppliesAgain)
{
    auto keyedLater = accept();
    write("{\"type\":\"HELLO\"}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyedLater->hello().isCompleted(); }, 5000));
    keyedLater->setSessionKey(SessionKey::fromText(key).value());
    write(QByteArray(1024 * 1024, 'a'));
    ASSERT_TRUE(waitAllRead());
    EXPECT_FALSE(keyedLater->isClosed());
}

// A wait on the connection's first lines ends, as a failure, when the connection closes: a
// peer that never sends its hello leaves no waiting coroutine behind.
TEST_F(PeerConnectionTest, WaitsForFirstLinesEndWhenTheConnectionCloses)
{
    auto connection = accept();
    std::optional<Result<Json>> hello;
    std::optional<Result<Json>> reply;
    auto waitOn = [](OneShot<Result<Json>> &shot, std::optional<Result<Json>> &into) -> QCoro::Task<void> {
        into = co_await shot.wait();
    };
    launch(waitOn(connection->hello(), hello));
    launch(waitOn(connection->plainReply(), reply));
    peer.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hello && reply; }, 5000));
    EXPECT_EQ(hello->error(), QStringLiteral("connection closed"));
    EXPECT_EQ(reply->error(), QStringLiteral("connection closed"));
    EXPECT_TRUE(connection->isClosed());
}

// An owner that has fallen behind holds reading: nothing more is read while any hold lives
// (the peer's lines wait in the socket), and reading goes on, in order, once the last goes.
TEST_F(PeerConnectionTest, NothingIsReadWhileAHoldLives)
{
    auto connection = accept(keyed());
    peer->writePlain(Json::object({{"type", "HELLO"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->hello().isCompleted(); }, 5000));
    std::shared_ptr<void> first = connection->holdReading();
    std::shared_ptr<void> second = connection->holdReading();
    const std::string big(PeerConnection::kWorkerThreshold * 3, 'x');
    peer->writeSealed(clip("1"), key);
    peer->writeSealed(peerMessage("FILE_CHUNK", Json::object({{"label", "2"}, {"data", big}})), key);
    peer->writeSealed(clip("3"), key);
    QTest::qWait(300);
    first.reset();
    QTest::qWait(300);
    EXPECT_TRUE(received.empty());
    second.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 5000));
    EXPECT_EQ(received[1]["payload"]["label"], "2");
    EXPECT_EQ(received[2]["payload"]["content"], "3");
    EXPECT_FALSE(connection->isClosed());
}

// What the worker makes of a line's Base64 member however the peer wrote the message: the
// bytes where the text is strict Base64 in the payload of the type that names it, and anywhere
// else the same value a plain parse gives.
TEST_F(PeerConnectionTest, ABase64MemberIsTakenAsBytesOnlyWhereItsTypeNamesIt)
{
    const SessionKey sessionKey = SessionKey::fromText(key).value();
    const PeerConnection::Base64Payloads payloads{{"FILE_CHUNK", "data"}};
    static const char raw[] = "\xff\xff\xff a chunk's \x00 bytes"; // its Base64 starts "////"
    const QByteArray bytes(raw, sizeof raw - 1);
    const QByteArray text = bytes.toBase64();
    QByteArray escaped = text;
    escaped.replace("/", "\\/");
    struct Case
    {
        const char *name;
        QByteArray inner;
        const char *where;
        bool asBytes;
    };
    const Case cases[] = {
        {"type first", R"({"type":"FILE_CHUNK","payload":{"fileId":"f","data":"T"}})", "/payload/data", true},
        {"type after the payload", R"({"payload":{"data":"T"},"type":"FILE_CHUNK"})", "/payload/data", true},
        {"escaped text", R"({"type":"FILE_CHUNK","payload":{"data":"E"}})", "/payload/data", true},
        {"not Base64", R"({"type":"FILE_CHUNK","payload":{"data":"T!"}})", "/payload/data", false},
        {"another member", R"({"type":"FILE_CHUNK","payload":{"other":"T","data":"T"}})", "/payload/other", false},
        {"deeper down", R"({"type":"FILE_CHUNK","payload":{"inner":{"data":"T"}}})", "/payload/inner/data", false},
        {"another type", R"({"type":"CLIPBOARD_SYNC","payload":{"data":"T"}})", "/payload/data", false},
        {"type written again", R"({"type":"FILE_CHUNK","payload":{"data":"T"},"type":"CLIPBOARD_SYNC"})",
         "/payload/data", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray inner = c.inner;
        inner.replace("\"T", "\"" + text).replace("\"E\"", "\"" + escaped + "\"");
        const QByteArray line = "{\"enc\":\"" + crypto.encryptString(QString::fromUtf8(inner), key).value().toLatin1() + "\"}";
        const std::optional<Json> message = SealedLines::openLine(line, crypto, sessionKey, &payloads);
        ASSERT_TRUE(message.has_value());
        const Json &value = message->at(Json::json_pointer(c.where));
        if (c.asBytes) {
            ASSERT_TRUE(value.is_binary());
            EXPECT_TRUE(QByteArrayView(reinterpret_cast<const char *>(value.get_binary().data()),
                                       qsizetype(value.get_binary().size())) == bytes);
        } else {
            EXPECT_EQ(value, parseJsonObject(inner)->at(Json::json_pointer(c.where)));
        }
    }
}

// Large lines go through the connection's worker and small ones do not; whatever the mix, the
// messages come out in the order they went in, a damaged large line is dropped like a small
// one, and a large message's Base64 member (as its type names it) arrives as its bytes.
TEST_F(PeerConnectionTest, LargeAndSmallMessagesKeepTheirOrderBothWays)
{
    PeerConnection::Options options = keyed();
    options.base64Payloads = std::make_shared<PeerConnection::Base64Payloads>(
        PeerConnection::Base64Payloads{{"FILE_CHUNK", "data"}});
    auto connection = accept(options);
    peer->writePlain(Json::object({{"type", "HELLO"}}));

    QByteArray bytes(PeerConnection::kWorkerThreshold * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 251);
    const std::string big = bytes.toBase64().toStdString();
    const auto chunk = [&](const char *label) {
        return peerMessage("FILE_CHUNK", Json::object({{"label", label}, {"data", big}}));
    };
    const QString damaged = crypto.encryptString(QString::fromUtf8(dumpJson(chunk("lost"))), key).value();
    peer->writeSealed(clip("1"), key);
    peer->writeSealed(chunk("2"), key);
    peer->writeSealed(clip("3"), key); // small, but behind a large one still in the worker
    peer->writeRaw("{\"enc\":\"" + damaged.left(damaged.size() - 8).toLatin1() + "\"}\n");
    peer->writeSealed(chunk("4"), key);
    peer->writeSealed(clip("5"), key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 5; }, 5000));
    QStringList order;
    for (const Json &m : received)
        order << jsonString(m["payload"], m["type"] == "FILE_CHUNK" ? "label" : "content").value_or(QString());
    EXPECT_EQ(order.join(u','), QStringLiteral("1,2,3,4,5"));
    for (const int large : {1, 3}) {
        const Json &data = received[large]["payload"]["data"];
        ASSERT_TRUE(data.is_binary());
        EXPECT_TRUE(QByteArrayView(reinterpret_cast<const char *>(data.get_binary().data()),
                                   qsizetype(data.get_binary().size())) == bytes);
    }

    // Sending: started together, written in the order they were started.
    std::vector<QCoro::Task<void>> sends;
    sends.push_back(connection->sendMessage(clip("a")));
    sends.push_back(connection->sendMessage(chunk("b")));
    sends.push_back(connection->sendMessage(clip("c")));
    sends.push_back(connection->sendMessage(chunk("d")));
    sends.push_back(connection->sendMessage(clip("e")));
    for (auto &send : sends)
        await(std::move(send));
    QStringList sent;
    for (int i = 0; i < 5; ++i) {
        const std::optional<Json> m = peer->readSealed(key);
        ASSERT_TRUE(m);
        sent << jsonString((*m)["payload"], (*m)["type"] == "FILE_CHUNK" ? "label" : "content").value_or(QString());
        if ((*m)["type"] == "FILE_CHUNK") {
            EXPECT_EQ((*m)["payload"]["data"].get<std::string>(), big);
        }
    }
    EXPECT_EQ(sent.join(u','), QStringLiteral("a,b,c,d,e"));
    EXPECT_FALSE(connection->isClosed());
}

// A peer that writes and closes its end at once: everything it wrote before closing is still
// delivered, large lines through the worker included, and then the connection closes once.
// Reads from the socket end anywhere: in the middle of the next line, or after several short
// ones, and reading pauses while the worker is full. Cut at such places, long and short lines
// still arrive whole and in order.
TEST_F(PeerConnectionTest, LongAndShortLinesCutAnywhereArriveWholeAndInOrder)
{
    auto connection = accept(keyed());
    write("{\"type\":\"HELLO\"}\n");
    ASSERT_TRUE(waitAllRead());
    std::string big(300 * 1024, 'A');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = char('a' + i % 26);
    const auto sealed = [&](const Json &message) {
        return "{\"enc\":\"" + crypto.encryptString(QString::fromUtf8(dumpJson(message)), key).value().toLatin1()
               + "\"}\n";
    };
    const auto chunk = [&](const char *label) {
        return peerMessage("FILE_CHUNK", Json::object({{"label", label}, {"data", big}}));
    };
    const QByteArray stream = sealed(chunk("1")) + sealed(clip("2")) + sealed(clip("3")) + sealed(chunk("4"))
                              + sealed(clip("5")) + sealed(chunk("6")) + sealed(chunk("7")) + sealed(clip("8"));
    // Each cut is read before the next part is written.
    qsizetype at = 0;
    for (const qsizetype part : {qsizetype(70'001), qsizetype(1), qsizetype(330'000), qsizetype(13),
                                 qsizetype(256 * 1024 + 5), qsizetype(700'000)}) {
        write(stream.mid(at, part));
        at += part;
        ASSERT_TRUE(waitAllRead());
    }
    write(stream.mid(at));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 8; }, 5000));
    QStringList order;
    for (const Json &m : received) {
        const bool isChunk = m["type"] == "FILE_CHUNK";
        order << jsonString(m["payload"], isChunk ? "label" : "content").value_or(QString());
        if (isChunk) {
            EXPECT_EQ(m["payload"]["data"], big);
        }
    }
    EXPECT_EQ(order.join(u','), QStringLiteral("1,2,3,4,5,6,7,8"));

    // All at once, with long lines that fill the worker, so that reading pauses with short lines
    // behind them waiting.
    received.clear();
    big.assign(PeerConnection::kMaxOpening * 3 / 5, 'B');
    QByteArray burst;
    QStringList expected;
    for (int round = 0; round < 6; ++round) {
        const QByteArray label = QByteArray::number(round);
        burst += sealed(chunk(label.constData()));
        expected << QString::fromLatin1(label);
        for (int i = 0; i < 40; ++i) {
            const QByteArray text = label + '.' + QByteArray::number(i);
            burst += sealed(clip(text.constData()));
            expected << QString::fromLatin1(text);
        }
    }
    write(burst);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == size_t(expected.size()); }, 10000))
        << received.size() << " of " << expected.size() << ", closed " << connection->isClosed();
    order.clear();
    for (const Json &m : received)
        order << jsonString(m["payload"], m["type"] == "FILE_CHUNK" ? "label" : "content").value_or(QString());
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(connection->isClosed());
}

TEST_F(PeerConnectionTest, WhatAPeerSentBeforeClosingIsDeliveredFirst)
{
    auto connection = accept(keyed());
    peer->writePlain(Json::object({{"type", "HELLO"}}));
    const std::string big(PeerConnection::kReadPerTurn * 2, 'x');
    for (const char *label : {"1", "2", "3"})
        peer->writeSealed(peerMessage("FILE_CHUNK", Json::object({{"label", label}, {"data", big}})), key);
    peer->writeSealed(clip("last"), key);
    peer->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->isClosed(); }, 10000));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[2]["payload"]["label"], "3");
    EXPECT_EQ(received[3]["payload"]["content"], "last");
    EXPECT_EQ(closes, 1);
}

// The wire has no acknowledgement, so whether a line has left this host is read from the
// kernel: not while a peer that does not read holds it up, yes once the peer's host has taken
// every byte, and never beyond what was written, on the accepting side as on the dialling one
// (whose count starts with its SYN). Once closed, what was seen to leave still has: a message is
// not taken for lost because its link went after the peer took it.
TEST(PeerConnectionDelivery, ALineHasLeftTheHostOnlyOnceThePeersHostHasIt)
{
    for (const bool dialling : {false, true}) {
        SCOPED_TRACE(dialling ? "dialling side" : "accepting side");
        CryptoService crypto;
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // The raw peer reads into a small buffer, and only when told.
        const int small = 64 * 1024;
        int raw = -1;
        QTcpSocket *ours = nullptr;
        if (!dialling) {
            raw = ::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(raw, 0);
            ASSERT_EQ(::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(server.serverPort());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
            ours = server.nextPendingConnection();
        } else {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof at;
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
            ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size), 0);
            ours = new QTcpSocket;
            ours->connectToHost(QHostAddress::LocalHost, ntohs(at.sin_port));
            ASSERT_TRUE(ours->waitForConnected(5000));
            raw = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            ASSERT_GE(raw, 0);
        }
        PeerConnection::Options options;
        options.sessionKey = SessionKey::fromText(crypto.generateSessionKey()).value();
        // Room in this host's kernel for all of it: the socket's own buffer empties, and only the
        // kernel's queue knows the bytes have not arrived.
        const int large = 8 * 1024 * 1024;
        ASSERT_EQ(::setsockopt(int(ours->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
        auto connection = PeerConnection::create(ours, crypto, !dialling, options);

        connection->sendPlain(Json::object({{"fill", std::string(1024 * 1024, 'x')}}));
        const qint64 mark = connection->bytesWritten();
        EXPECT_GT(mark, 1024 * 1024);
        EXPECT_TRUE(QTest::qWaitFor([&] { return ours->bytesToWrite() == 0; }, 5000));
        EXPECT_FALSE(connection->hasLeftHost(mark)) << "the peer has read nothing";

        qint64 taken = 0;
        std::vector<char> into(1 << 20);
        const bool all = QTest::qWaitFor([&] {
            const ssize_t got = ::recv(raw, into.data(), into.size(), MSG_DONTWAIT);
            if (got > 0)
                taken += got;
            return taken == mark;
        }, 20000);
        ASSERT_TRUE(all) << taken << " of " << mark;
        EXPECT_TRUE(QTest::qWaitFor([&] { return connection->hasLeftHost(mark); }, 5000));
        EXPECT_FALSE(connection->hasLeftHost(mark + 1));
        const std::shared_ptr<const qint64> acknowledged = connection->acknowledged();
        connection->abort();
        EXPECT_TRUE(connection->hasLeftHost(mark));
        EXPECT_FALSE(connection->hasLeftHost(mark + 1));
        connection.reset();
        ::close(raw);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(*acknowledged, mark) << "told after the connection has gone";
    }
}
