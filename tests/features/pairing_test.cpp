/*
 * Pairs Node objects over connections on this machine and checks both ways in, QR offers and PIN
 * approval, as well as the repository that keeps the paired devices. In the PIN tests node b is
 * set up for node a's port and starts the pairing, while a's onPinApproval handler plays the user
 * who is asked. startPinPairing hands back a stream of states and a cancel function, and phases()
 * reads that stream to its end. The QR test goes a level lower and speaks to the listener through
 * RawPeer.
 */
#include "features/pairing/data/pairing_service.h"
#include "features/pairing/domain/pairing_repository.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "support/await.h"
#include "support/net_util.h"
#include "support/node.h"
#include "support/test_util.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;

namespace {
using List = QList<platform::InterfaceAddresses>;

platform::InterfaceAddresses iface(QStringList addresses)
{
    return {QStringLiteral("if"), std::move(addresses)};
}

// Returns only once the stream is closed and drained. Reading uses the states up, so a run can be
// collected once. The code is copied from the awaitingApproval state alone, and only if the caller
// passes a place for it.
std::vector<PinPairingPhase> phases(PinPairingStates &states, QString *code = nullptr)
{
    std::vector<PinPairingPhase> seen;
    while (std::optional<PinPairingState> state = await(states.next())) {
        seen.push_back(state->phase);
        if (state->phase == PinPairingPhase::awaitingApproval && code)
            *code = state->code;
    }
    return seen;
}
} // namespace

TEST(PairingServiceTest, LocalAddressChoice)
{
    struct Case { List list; std::optional<QString> ip; };
    const Case cases[] = {
        {List{iface({QStringLiteral("192.168.137.1")}), iface({QStringLiteral("10.0.0.5")})}, QStringLiteral("10.0.0.5")},
        {List{iface({QStringLiteral("192.168.137.1"), QStringLiteral("169.254.3.4")})}, QStringLiteral("192.168.137.1")},
        {List{iface({QStringLiteral("127.0.0.1")}), iface({QStringLiteral("169.254.3.4")})}, std::nullopt},
        {List{iface({QStringLiteral("192.168.137.9")}), iface({QStringLiteral("192.168.137.1")})}, QStringLiteral("192.168.137.9")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PairingService::chooseLocalIp(c.list), c.ip);
}

TEST(PairingServiceTest, QrOffersCarryTheExactTextAndEachPairsUntilCancelled)
{
    Node a(QStringLiteral("Desk"));
    platform::FixedNetworkInterfaces interfaces;
    interfaces.setInterfaces({iface({QStringLiteral("10.0.0.5")})});
    PairingService pairing(a.crypto, *a.service, a.identity, interfaces);
    const std::optional<QrPayload> first = pairing.createPairingSession();
    // A second offer does not replace the first: both are open at once, with separate ids and
    // keys.
    const std::optional<QrPayload> second = pairing.createPairingSession();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->sessionId, second->sessionId);
    EXPECT_NE(first->sessionKey, second->sessionKey);
    EXPECT_EQ(first->sessionId.size(), 8);
    // The port is the one the listener got (any free one here), not the default.
    EXPECT_EQ(first->encode(), QStringLiteral(R"({"deviceId":"%1","deviceName":"Desk","platform":"linux","ip":"10.0.0.5","port":%4,"sessionId":"%2","sessionKey":"%3","appVersion":"1.0.0"})")
                                   .arg(a.id(), first->sessionId, first->sessionKey)
                                   .arg(a.port()));

    pairing.cancel(first->sessionId);
    Json hello = Json::object({{"type", "HELLO"}, {"deviceId", "phone"}, {"mode", "pair"},
                               {"sessionId", first->sessionId.toStdString()}});
    RawPeer withdrawn(a.port());
    withdrawn.writePlain(hello);
    // The listener hangs up on a HELLO that names a cancelled session.
    EXPECT_TRUE(withdrawn.waitClosed());
    hello["sessionId"] = second->sessionId.toStdString();
    RawPeer phone(a.port());
    phone.writePlain(hello);
    // Opening the reply with the second session's key shows that cancelling the first offer left
    // this one intact.
    EXPECT_TRUE(phone.readSealed(second->sessionKey));

    ConnectionService notListening(a.crypto, a.identity); // an offer nobody could answer: none
    EXPECT_FALSE(PairingService(a.crypto, notListening, a.identity, interfaces).createPairingSession());
    // Without a usable address there is nothing to put in the code, so no offer is made.
    interfaces.setInterfaces({iface({QStringLiteral("169.254.1.1")})});
    EXPECT_FALSE(pairing.createPairingSession());
}

TEST(PairingServiceTest, PinPairingStatesForALateListener)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    platform::FixedNetworkInterfaces interfaces;
    PairingService pairing(b.crypto, *b.service, b.identity, interfaces);
    QString askedCode;
    // Approves at once and keeps the code shown on this side, to compare it with the one the other
    // side reports.
    a.service->onPinApproval = [&](QString code, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
        askedCode = code;
        co_return true;
    };
    PairingService::PinPairing run = pairing.startPinPairing(a.discovered());
    // The pairing runs to its end before anyone listens.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.states->isClosed(); }, 5000));
    QString code;
    // States wait in the stream until they are read, so a listener that comes after the end still
    // gets all three in order.
    EXPECT_EQ(phases(*run.states, &code), (std::vector<PinPairingPhase>{PinPairingPhase::connecting,
                                                                      PinPairingPhase::awaitingApproval,
                                                                      PinPairingPhase::success}));
    // Both users must see the same code, or comparing them would prove nothing.
    EXPECT_EQ(code, askedCode);
    run.cancelFn(); // after the end: nothing happens
}

TEST(PairingServiceTest, CancelWhileWaitingEndsFailed)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    platform::FixedNetworkInterfaces interfaces;
    PairingService pairing(b.crypto, *b.service, b.identity, interfaces);
    // Left incomplete, this keeps the question on node a open for as long as the test needs.
    auto never = std::make_shared<OneShot<bool>>();
    bool asked = false;
    bool answered = false;
    a.service->onPinApproval = [&](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
        asked = true;
        const bool approved = co_await never->wait(); // the user never answers
        answered = true;
        co_return approved;
    };
    PairingService::PinPairing run = pairing.startPinPairing(a.discovered());
    // Cancelling waits until the question has been put, so the run is certain to be past
    // connecting.
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 5000));
    run.cancelFn();
    // A second cancel must add nothing: the states below end in a single failed.
    run.cancelFn();
    EXPECT_EQ(phases(*run.states), (std::vector<PinPairingPhase>{PinPairingPhase::connecting,
                                                               PinPairingPhase::awaitingApproval,
                                                               PinPairingPhase::failed}));
    never->complete(true); // a late approval finds the connection closed: nothing is paired
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    // The handler sets answered before it returns its approval, so node a needs a moment more to
    // act on it before the check.
    QTest::qWait(100);
    EXPECT_TRUE(a.paired.empty());
}

TEST(PairingRepositoryTest, WiringTwiceStoresOnceAndRemoveRefusesTheReconnection)
{
    Node a(QStringLiteral("Desk"));
    Node b(QStringLiteral("Laptop"), forPeer(a.port()));
    PairingRepository repository(*a.service, a.store);
    repository.wireConnectionService();
    // Wiring again must not hook up a second save for each pairing.
    repository.wireConnectionService();
    a.service->onPinApproval = [](QString, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> { co_return true; };
    const std::optional<Device> paired = await(
        b.service->pairWithPin(a.discovered(), std::make_shared<OneShot<bool>>(), nullptr));
    ASSERT_TRUE(paired);
    // Node a may store its record after the call on b has returned, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return repository.get(b.id()).has_value(); }, 5000));
    // Writing the same record again would leave the earlier one behind as obsolete.
    EXPECT_EQ(a.store.deviceBox().obsoleteCount(), 0); // saved once
    EXPECT_EQ(repository.get(b.id())->sessionKey, paired->sessionKey);
    ASSERT_EQ(repository.pairedDevices().size(), 1u);

    // Renaming an unknown id is no error.
    EXPECT_TRUE(repository.rename(QStringLiteral("unknown"), QStringLiteral("x")).ok());
    EXPECT_TRUE(repository.rename(b.id(), QStringLiteral("  ノート ")).ok());
    // The name is stored as typed, with its spaces.
    EXPECT_EQ(repository.get(b.id())->deviceName, QStringLiteral("  ノート "));

    // Removal: the peer sees the end, the record is gone, and its reconnection is refused.
    ASSERT_TRUE(await(repository.remove(b.id())).ok());
    EXPECT_FALSE(repository.get(b.id()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.service->isConnected(a.id()); }, 5000));
    // Node b still holds the record with the old key, so the refusal has to come from a, which has
    // forgotten b.
    b.stored.insert(a.id(), *paired);
    Device aOnB = *paired;
    // Node a listens on whichever port it was given, so the record must carry that one to reach
    // it.
    aOnB.port = a.port();
    EXPECT_FALSE(await(b.service->reconnect(aOnB)));
}
