#include "platform/platform_word.h"
#include "shared/services/connection_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "support/await.h"
#include "support/node.h"
#include "support/net_util.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

Json hello(const char *mode, const QString &deviceId)
{
    Json message = Json::object();
    message["type"] = "HELLO";
    message["deviceId"] = jsonText(deviceId);
    message["deviceName"] = "Pixel 8";
    message["platform"] = "android";
    if (mode)
        message["mode"] = mode;
    return message;
}

Json clip(const char *text)
{
    return peerMessage("CLIPBOARD_SYNC", Json::object({{"content", text}}));
}


// Pairs b with a by PIN, a approving; returns b's result.
std::optional<Device> pinPair(Node &a, Node &b, bool approve, QString *codeA = nullptr,
                              QString *codeB = nullptr)
{
    a.service->onPinApproval = [approve, codeA](QString code, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
        if (codeA)
            *codeA = code;
        co_return approve;
    };
    auto cancel = std::make_shared<OneShot<bool>>();
    return await(b.service->pairWithPin(a.discovered(), cancel, [codeB](QString code) {
        if (codeB)
            *codeB = code;
    }));
}

// Makes a raw peer a reconnected, stored device of a.
void reconnectRaw(Node &a, RawPeer &peer, const QString &id, const QString &key)
{
    a.stored.insert(id, Device{id, QStringLiteral("Pixel"), QStringLiteral("android"), QStringLiteral("10.0.0.9"),
                               41235, key, QDateTime::currentDateTime()});
    peer.writePlain(hello("reconnect", id));
    const std::optional<Json> challenge = peer.readSealed(key);
    ASSERT_TRUE(challenge);
    peer.writeSealed(peerMessage("RECONNECT_ACK", Json::object({{"nonce", (*challenge)["payload"]["nonce"]}})), key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(id); }, 5000));
}

QCoro::Task<void> sendWhileAccepted(ConnectionService &service, QString deviceId, Json message, int *sent)
{
    for (;;) {
        const bool accepted = co_await service.sendTo(deviceId, message);
        if (!accepted)
            co_return;
        ++*sent;
    }
}

} // namespace

// A phone that scanned this device's QR code speaks first, plain, then everything is sealed.
TEST(ConnectionServiceTest, QrPairingAsAScanningPhoneSpeaksIt)
{
    Node a(QStringLiteral("Desk"));
    const QString key = a.crypto.generateSessionKey();
    a.service->registerPending({QStringLiteral("abcd1234"), key});
    QSignalSpy peers(a.service.get(), &ConnectionService::connectedPeers);

    RawPeer unknown(a.port());
    Json wrong = hello("pair", QStringLiteral("phone-1"));
    wrong["sessionId"] = "zzzz9999";
    unknown.writePlain(wrong);
    EXPECT_TRUE(unknown.waitClosed());

    RawPeer phone(a.port());
    Json right = hello(nullptr, QStringLiteral("phone-1")); // no mode counts as "pair"
    right["sessionId"] = "abcd1234";
    phone.writePlain(right);
    const std::optional<Json> accept = phone.readSealed(key);
    ASSERT_TRUE(accept);
    EXPECT_EQ(dumpJson(*accept), "{\"type\":\"PAIR_ACCEPT\",\"payload\":{\"deviceId\":\""
                                     + a.id().toUtf8() + "\",\"deviceName\":\"Desk\",\"platform\":\""
                                     + platform::kPlatformWord + "\"}}");
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(QStringLiteral("phone-1")); }, 5000));
    ASSERT_EQ(a.paired.size(), 1u);
    EXPECT_EQ(a.paired[0].deviceName, QStringLiteral("Pixel 8"));
    EXPECT_EQ(a.paired[0].address, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a.paired[0].sessionKey, key);
    EXPECT_EQ(peers.last().at(0).toStringList(), QStringList{QStringLiteral("phone-1")});

    phone.writeSealed(clip("hi"), key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.received.size() == 1; }, 5000));
    EXPECT_EQ(a.received[0].deviceId, QStringLiteral("phone-1"));

    RawPeer again(a.port()); // the code pairs one device only
    again.writePlain(right);
    EXPECT_TRUE(again.waitClosed());
    EXPECT_EQ(a.paired.size(), 1u);
}

TEST(ConnectionServiceTest, PinPairingWithApprovalPairsBothSides)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    QString codeA, codeB;
    const std::optional<Device> result = pinPair(a, b, true, &codeA, &codeB);
    ASSERT_TRUE(result);
    EXPECT_EQ(codeA.size(), 6);
    EXPECT_EQ(codeA, codeB);
    EXPECT_EQ(result->deviceId, a.id());
    EXPECT_EQ(result->deviceName, QStringLiteral("Desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(b.id()); }, 5000));
    ASSERT_EQ(a.paired.size(), 1u);
    EXPECT_EQ(a.paired[0].deviceId, b.id());
    EXPECT_EQ(a.paired[0].deviceName, QStringLiteral("Laptop"));
    EXPECT_EQ(a.paired[0].sessionKey, result->sessionKey);
    EXPECT_TRUE(b.service->isConnected(a.id()));

    EXPECT_TRUE(await(b.service->sendTo(a.id(), clip("from b"))));
    await(a.service->broadcast(clip("from a")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.received.size() == 1 && b.received.size() == 1; }, 5000));
    EXPECT_EQ(a.received[0].deviceId, b.id());
    EXPECT_EQ(b.received[0].data["payload"]["content"], "from a");
    EXPECT_FALSE(await(a.service->sendTo(QStringLiteral("nobody"), clip("x"))));
}

TEST(ConnectionServiceTest, RefusedPinPairingPairsNothing)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(pinPair(a, b, false));
    EXPECT_LT(clock.elapsed(), 5000); // the refusal ends the wait at once
    EXPECT_TRUE(a.paired.empty());
    EXPECT_TRUE(b.paired.empty());
    EXPECT_TRUE(a.service->connectedPeerIds().isEmpty());
}

// The approval hook is swapped (another screen took over) while its user still decides: the
// approval in progress keeps the callable it was asked through, and its answer counts.
TEST(ConnectionServiceTest, PinApprovalHookReplacedWhileAskingKeepsTheRunningOne)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    auto decision = std::make_shared<OneShot<bool>>();
    auto token = std::make_shared<int>(); // held by the first hook alone
    const std::weak_ptr<int> firstHook = token;
    bool asked = false;
    a.service->onPinApproval = [decision, token = std::move(token),
                                &asked](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
        asked = true;
        const bool approve = co_await decision->wait();
        co_return approve && token != nullptr; // reads its own capture after the wait
    };
    auto cancel = std::make_shared<OneShot<bool>>();
    auto pairing = b.service->pairWithPin(a.discovered(), cancel, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 5000));

    bool replacementAsked = false;
    a.service->onPinApproval = [&replacementAsked](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
        replacementAsked = true;
        co_return false;
    };
    ASSERT_FALSE(firstHook.expired());
    decision->complete(true);
    const std::optional<Device> paired = await(std::move(pairing));
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->deviceId, a.id());
    EXPECT_FALSE(replacementAsked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(b.id()); }, 5000));
    EXPECT_EQ(a.paired.size(), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstHook.expired(); }, 5000)); // let go at the end
}

TEST(ConnectionServiceTest, CancelledPinPairingSendsASealedDisconnect)
{
    Node b(QStringLiteral("Laptop"));
    QTcpServer fakePeer; // answers the hello like a device whose user never decides
    ASSERT_TRUE(fakePeer.listen(QHostAddress::LocalHost, 0));
    ConnectionServiceConfig config;
    config.peerPort = fakePeer.serverPort();
    Node c(QStringLiteral("Other"), config);
    auto cancel = std::make_shared<OneShot<bool>>();
    QString code;
    auto pairing = c.service->pairWithPin(b.discovered(), cancel, [&](QString c) { code = c; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fakePeer.hasPendingConnections(); }, 5000));
    QTcpSocket *socket = fakePeer.nextPendingConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->canReadLine(); }, 5000));
    const Json request = *parseJsonObject(socket->readLine().trimmed());
    EXPECT_EQ(request["mode"], "pair-pin");
    const X25519KeyPair own = b.crypto.generateEphemeralKeyPair();
    Json reply = Json::object({{"type", "PAIR_PUBKEY"}, {"publicKey", b.crypto.publicKeyBase64(own).toStdString()}});
    socket->write(dumpJson(reply) + '\n');
    ASSERT_TRUE(QTest::qWaitFor([&] { return !code.isEmpty(); }, 5000));

    cancel->complete(true);
    EXPECT_EQ(await(std::move(pairing)), std::nullopt);
    const QByteArray secret = b.crypto.sharedSecretBytes(own, QString::fromStdString(request["publicKey"])).value();
    const QString key = b.crypto.deriveSessionKey(secret);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->canReadLine(); }, 5000));
    const Json envelope = *parseJsonObject(socket->readLine().trimmed());
    const QString inner = b.crypto.decryptString(QString::fromStdString(envelope["enc"]), key).value();
    EXPECT_EQ(inner, QStringLiteral("{\"type\":\"DISCONNECT\",\"payload\":{\"reason\":\"user_initiated\"}}"));
    EXPECT_TRUE(c.paired.empty());
}

TEST(ConnectionServiceTest, ReconnectionChecksStoredDeviceAndNonce)
{
    Node a(QStringLiteral("Desk"));
    const QString key = a.crypto.generateSessionKey();

    RawPeer stranger(a.port()); // not stored: closed without a challenge
    stranger.writePlain(hello("reconnect", QStringLiteral("phone-1")));
    EXPECT_TRUE(stranger.waitClosed());

    a.stored.insert(QStringLiteral("phone-1"), Device{QStringLiteral("phone-1"), QStringLiteral("Pixel"),
                                                      QStringLiteral("android"), QStringLiteral("10.0.0.9"),
                                                      41235, key, QDateTime::currentDateTime()});
    RawPeer liar(a.port());
    liar.writePlain(hello("reconnect", QStringLiteral("phone-1")));
    const std::optional<Json> challenge = liar.readSealed(key);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(QString::fromStdString((*challenge)["payload"]["nonce"]).size(), 24);
    liar.writeSealed(peerMessage("RECONNECT_ACK", Json::object({{"nonce", "AAAAAAAAAAAAAAAAAAAAAA=="}})), key);
    EXPECT_TRUE(liar.waitClosed());
    EXPECT_FALSE(a.service->isConnected(QStringLiteral("phone-1")));

    QSignalSpy seen(a.service.get(), &ConnectionService::deviceAddressSeen);
    RawPeer phone(a.port());
    phone.writePlain(hello("reconnect", QStringLiteral("phone-1")));
    const std::optional<Json> second = phone.readSealed(key);
    ASSERT_TRUE(second);
    // The echo and a first message in one write: the message is delivered, not lost.
    Json ack = peerMessage("RECONNECT_ACK", Json::object({{"nonce", (*second)["payload"]["nonce"]}}));
    const QString sealedAck = a.crypto.encryptString(QString::fromUtf8(dumpJson(ack)), key).value();
    const QString sealedClip = a.crypto.encryptString(QString::fromUtf8(dumpJson(clip("first"))), key).value();
    phone.writeRaw("{\"enc\":\"" + sealedAck.toLatin1() + "\"}\n{\"enc\":\"" + sealedClip.toLatin1() + "\"}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.received.size() == 1; }, 5000));
    EXPECT_EQ(a.received[0].deviceId, QStringLiteral("phone-1"));
    EXPECT_TRUE(a.service->isConnected(QStringLiteral("phone-1")));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.at(0).at(1).toString(), QStringLiteral("127.0.0.1"));
}

TEST(ConnectionServiceTest, NewerConnectionReplacesTheOlderInPlace)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    Node c(QStringLiteral("Tablet"), forPeer(a.port()));
    ASSERT_TRUE(pinPair(a, b, true));
    ASSERT_TRUE(pinPair(a, c, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->connectedPeerIds().size() == 2; }, 5000));
    const Device bOnA = a.paired[0];
    a.stored.insert(bOnA.deviceId, bOnA);

    // b comes in a second time over a new connection (as after a network change).
    RawPeer newer(a.port());
    newer.writePlain(hello("reconnect", bOnA.deviceId));
    const std::optional<Json> challenge = newer.readSealed(bOnA.sessionKey);
    ASSERT_TRUE(challenge);
    newer.writeSealed(peerMessage("RECONNECT_ACK", Json::object({{"nonce", (*challenge)["payload"]["nonce"]}})),
                      bOnA.sessionKey);
    // The older connection is closed with a DISCONNECT; the id keeps its place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.service->isConnected(a.id()); }, 5000));
    EXPECT_TRUE(a.service->isConnected(bOnA.deviceId));
    EXPECT_EQ(a.service->connectedPeerIds(), (QStringList{bOnA.deviceId, c.id()}));
    EXPECT_FALSE(a.service->hasPendingRetry(bOnA.deviceId));
}

TEST(ConnectionServiceTest, ReconnectBetweenTwoServices)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"));
    const QString key = a.crypto.generateSessionKey();
    a.stored.insert(b.id(), b.storedAs(key, b.port()));
    const Device aOnB = a.storedAs(key, a.port());
    b.stored.insert(a.id(), aOnB);

    auto first = b.service->reconnect(aOnB);
    EXPECT_FALSE(await(b.service->reconnect(aOnB))); // one attempt at a time
    EXPECT_TRUE(await(std::move(first)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(b.id()); }, 5000));
    EXPECT_TRUE(await(b.service->reconnect(aOnB))); // already connected

    // A peer dropping a registered connection is retried on the schedule.
    await(a.service->disconnectPeer(b.id()));
    EXPECT_FALSE(a.service->isConnected(b.id()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.service->isConnected(a.id()); }, 5000));
    EXPECT_TRUE(b.service->hasPendingRetry(a.id()));
}

// After an outage both devices dial each other at once. Each side must keep the same one of
// the two connections; keeping its own newer one would close the other's on both sides, and
// the two would drop and redial in step for ever.
TEST(ConnectionServiceTest, CrossingReconnectionsSettleOnOneConnection)
{
    ConnectionServiceConfig config;
    config.retryBase = 100ms;
    Node a(QStringLiteral("Desk"), config);
    Node b(QStringLiteral("Laptop"), config);
    const QString key = a.crypto.generateSessionKey();
    const Device bOnA = b.storedAs(key, b.port());
    const Device aOnB = a.storedAs(key, a.port());
    a.stored.insert(b.id(), bOnA);
    b.stored.insert(a.id(), aOnB);
    QSignalSpy aPeers(a.service.get(), &ConnectionService::connectedPeers);
    QSignalSpy bPeers(b.service.get(), &ConnectionService::connectedPeers);

    auto fromA = a.service->reconnect(bOnA);
    auto fromB = b.service->reconnect(aOnB);
    EXPECT_TRUE(await(std::move(fromA)));
    EXPECT_TRUE(await(std::move(fromB)));
    QTest::qWait(1500); // many retry periods
    EXPECT_TRUE(a.service->isConnected(b.id()));
    EXPECT_TRUE(b.service->isConnected(a.id()));
    for (const QSignalSpy *spy : {&aPeers, &bPeers}) {
        ASSERT_FALSE(spy->isEmpty());
        for (const QList<QVariant> &emission : *spy)
            EXPECT_EQ(emission.at(0).toStringList().size(), 1) << "the peer dropped out";
    }
    EXPECT_FALSE(a.service->hasPendingRetry(b.id()));
    EXPECT_FALSE(b.service->hasPendingRetry(a.id()));
    EXPECT_TRUE(await(a.service->sendTo(b.id(), clip("after the crossing"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.received.empty(); }, 5000));
    EXPECT_EQ(b.received.back().data["payload"]["content"], "after the crossing");
}

TEST(ConnectionServiceTest, RetryScheduleGrowsGivesUpAndResets)
{
    ConnectionServiceConfig config;
    config.retryBase = 40ms;
    Node b(QStringLiteral("Laptop"), config);
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close(); // nothing listens there now
    Device gone{QStringLiteral("gone"), QStringLiteral("Gone"), QStringLiteral("linux"),
                QStringLiteral("127.0.0.1"), deadPort, b.crypto.generateSessionKey(), QDateTime::currentDateTime()};
    b.stored.insert(gone.deviceId, gone);

    const qint64 start = b.clock.elapsed();
    EXPECT_FALSE(await(b.service->reconnect(gone)));
    EXPECT_EQ(b.service->failedAttempts(gone.deviceId), 1);
    EXPECT_TRUE(b.service->hasPendingRetry(gone.deviceId));
    // Five retries, 40, 80, 160, 320 and 640 ms after each failure, then none.
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.lookups == 5 && !b.service->hasPendingRetry(gone.deviceId)
                                             && b.service->failedAttempts(gone.deviceId) == 0; }, 10000));
    QTest::qWait(1500);
    EXPECT_EQ(b.lookups, 5);
    const qint64 expected[] = {40, 80, 160, 320, 640};
    qint64 previous = start;
    for (int i = 0; i < 5; ++i) {
        EXPECT_GE(b.lookupTimes[i] - previous, expected[i] * 8 / 10) << "retry " << i;
        previous = b.lookupTimes[i];
    }

    // A new series starts at the first delay; a reset cancels what is pending.
    EXPECT_FALSE(await(b.service->reconnect(gone)));
    EXPECT_EQ(b.service->failedAttempts(gone.deviceId), 1);
    b.service->resetReconnectBackoff();
    EXPECT_FALSE(b.service->hasPendingRetry(gone.deviceId));
    EXPECT_EQ(b.service->failedAttempts(gone.deviceId), 0);
    QTest::qWait(200);
    EXPECT_EQ(b.lookups, 5);

    // A retry that fires after the device was removed does nothing.
    EXPECT_FALSE(await(b.service->reconnect(gone)));
    b.stored.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.lookups == 6; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(b.lookups, 6);
    EXPECT_FALSE(b.service->hasPendingRetry(gone.deviceId));
}

TEST(ConnectionServiceTest, SilentRegisteredPeerIsDropped)
{
    ConnectionServiceConfig config;
    config.peer.heartbeatPeriod = 50ms;
    config.peer.silenceLimit = 200ms;
    Node a(QStringLiteral("Desk"), config);
    const QString key = a.crypto.generateSessionKey();
    a.stored.insert(QStringLiteral("phone-1"), Device{QStringLiteral("phone-1"), QStringLiteral("Pixel"),
                                                      QStringLiteral("android"), QStringLiteral("127.0.0.1"),
                                                      1, key, QDateTime::currentDateTime()});
    RawPeer phone(a.port());
    phone.writePlain(hello("reconnect", QStringLiteral("phone-1")));
    const std::optional<Json> challenge = phone.readSealed(key);
    ASSERT_TRUE(challenge);
    phone.writeSealed(peerMessage("RECONNECT_ACK", Json::object({{"nonce", (*challenge)["payload"]["nonce"]}})), key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(QStringLiteral("phone-1")); }, 5000));
    EXPECT_TRUE(phone.waitClosed()); // heartbeats unanswered, then the drop
    EXPECT_FALSE(a.service->isConnected(QStringLiteral("phone-1")));
}

// Connections that never send their hello are capped, per source address and in all: a new
// one closes the oldest waiting one (of its own address first), so a flood of silent sockets,
// however long it is kept up, cannot keep out a paired device that says its hello promptly.
TEST(ConnectionServiceTest, SilentConnectionsCannotKeepAPairedDeviceOut)
{
    ConnectionServiceConfig config;
    config.helloLimit = 60s;
    Node a(QStringLiteral("Mac"), config);
    const QString key = a.crypto.generateSessionKey();
    a.stored.insert(QStringLiteral("phone-1"), Device{QStringLiteral("phone-1"), QStringLiteral("Pixel"),
                                                      QStringLiteral("android"), QStringLiteral("127.0.0.1"),
                                                      1, key, QDateTime::currentDateTime()});
    // From one address: only the newest few wait; the older ones are closed.
    std::vector<std::unique_ptr<RawPeer>> sameAddress;
    for (int i = 0; i < 3 * ConnectionService::kMaxAwaitingHelloPerAddress; ++i)
        sameAddress.push_back(std::make_unique<RawPeer>(a.port()));
    EXPECT_TRUE(sameAddress.front()->waitClosed(3000));
    EXPECT_FALSE(sameAddress.back()->waitClosed(100));
    // From many addresses: the table's oldest makes room.
    std::vector<std::unique_ptr<RawPeer>> many;
    for (int i = 0; i < ConnectionService::kMaxAwaitingHello + 4; ++i)
        many.push_back(std::make_unique<RawPeer>(
            a.port(), QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + i / 200).arg(2 + i % 200))));
    EXPECT_TRUE(sameAddress.back()->waitClosed(3000));
    EXPECT_FALSE(many.back()->waitClosed(100));

    // The flood goes on while the phone reconnects; it gets in.
    RawPeer phone(a.port());
    phone.writePlain(hello("reconnect", QStringLiteral("phone-1")));
    for (int i = 0; i < ConnectionService::kMaxAwaitingHello; ++i)
        many.push_back(std::make_unique<RawPeer>(a.port(), QHostAddress(QStringLiteral("127.0.9.%1").arg(2 + i))));
    const std::optional<Json> challenge = phone.readSealed(key);
    ASSERT_TRUE(challenge);
    phone.writeSealed(peerMessage("RECONNECT_ACK", Json::object({{"nonce", (*challenge)["payload"]["nonce"]}})), key);
    EXPECT_TRUE(QTest::qWaitFor([&] { return a.service->isConnected(QStringLiteral("phone-1")); }, 5000));
}

// While a PIN pairing waits for the person's answer there is one question, not one per hello,
// and the unvouched-for peer may make this side hold only what the handshake needs.
// The question is withdrawn when its connection closes, and the next PIN pairing is asked.
TEST(ConnectionServiceTest, APinPairingWaitingForItsAnswerIsAlone)
{
    Node a(QStringLiteral("Mac"));
    auto answer = std::make_shared<OneShot<bool>>();
    int asked = 0;
    std::shared_ptr<PinQuestion> question;
    a.service->onPinApproval = [&asked, &question, answer](QString, QString,
                                                            std::shared_ptr<PinQuestion> asking) -> QCoro::Task<bool> {
        ++asked;
        question = asking;
        asking->onWithdrawn([answer] { answer->complete(false); });
        return answer->wait();
    };
    const auto pinHello = [&](const QString &deviceId) {
        Json message = hello("pair-pin", deviceId);
        message["publicKey"] = jsonText(a.crypto.publicKeyBase64(a.crypto.generateEphemeralKeyPair()));
        return message;
    };
    RawPeer first(a.port());
    first.writePlain(pinHello(QStringLiteral("phone-1")));
    ASSERT_TRUE(first.readLine()); // PAIR_PUBKEY
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 5000));
    RawPeer second(a.port());
    second.writePlain(pinHello(QStringLiteral("phone-2")));
    EXPECT_TRUE(second.waitClosed(3000));
    EXPECT_EQ(asked, 1);

    // A line beyond a handshake's size, before the answer: the connection is dropped (with the
    // session's key it could have held 4 MiB).
    first.writeRaw(QByteArray(PeerConnection::kMaxHandshakeChars + 1024, 'x'));
    EXPECT_TRUE(first.waitClosed(3000));
    ASSERT_TRUE(question);
    EXPECT_TRUE(QTest::qWaitFor([&] { return question->isWithdrawn(); }, 3000)) << "the question outlived its connection";

    // The one before it has gone, so the next pairing is asked.
    *answer = OneShot<bool>();
    RawPeer third(a.port());
    third.writePlain(pinHello(QStringLiteral("phone-3")));
    ASSERT_TRUE(third.readLine());
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked == 2; }, 5000));
    third.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return question->isWithdrawn(); }, 3000)) << "a peer that hangs up withdraws it too";
}

// A device that stops reading holds up its own copy of a broadcast only: the others get theirs.
TEST(ConnectionServiceTest, ABroadcastReachesEveryoneWhileOnePeerStopsReading)
{
    ConnectionServiceConfig config;
    config.peer.closeStepLimit = 200ms;
    Node a(QStringLiteral("Desk"), config);
    const QString key = a.crypto.generateSessionKey();
    RawPeer stalled(a.port());
    reconnectRaw(a, stalled, QStringLiteral("phone-stalled"), key);
    stalled.holdReads();
    RawPeer lively(a.port());
    reconnectRaw(a, lively, QStringLiteral("phone-lively"), key);
    ASSERT_EQ(a.service->connectedPeerIds(), QStringList({QStringLiteral("phone-stalled"), QStringLiteral("phone-lively")}));

    // Lines go to the stalled device until its sends wait on its unread data.
    int sent = 0;
    launch(sendWhileAccepted(*a.service, QStringLiteral("phone-stalled"),
                             peerMessage("CLIPBOARD_SYNC", Json::object({{"content", std::string(2 << 20, 'x')}})), &sent));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent >= 2; }, 5000));
    for (int last = -1; last != sent;) {
        last = sent;
        QTest::qWait(300);
    }
    ASSERT_LT(sent, 100);

    launch(a.service->broadcast(clip("for everyone")));
    const std::optional<Json> got = lively.readSealed(key);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["payload"]["content"], "for everyone");
}
