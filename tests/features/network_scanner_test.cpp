/*
 * Tests the ways NetworkScanner learns of peers: UDP datagrams, DNS-SD events, a sweep of the
 * subnet and a probe of one typed address. A fixture test fills a config and calls make(), which
 * hooks up the callback and starts the scanner; what was found is then read from current() and
 * from seen, and TearDown disposes the scanner. UDP peers share the scanner's port, so they bind
 * it on other 127.0.0.x addresses. DNS-SD is played by fakes whose signals the test emits in a
 * chosen order. Short periods in the config let expiry and time limits run out quickly while the
 * tests keep the Qt event loop turning.
 */
#include "features/pairing/data/network_scanner.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "support/await.h"
#include "support/node.h"
#include "support/test_util.h"

#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the system pick a free port. The probe socket closes on return, which
// frees the port for the scanner and its peers.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// A browse whose events the test raises by hand.
class FakeBrowse : public platform::DnsSdBrowse
{
public:
    // Only notes the name and answers nothing, so a test decides when a resolve completes, or
    // leaves it hanging.
    void resolve(const platform::DnsSdService &service) override { resolveRequests << service.name; }
    QStringList resolveRequests;
};

// Records what the scanner announces and hands out a FakeBrowse that the test can reach.
class FakeDnsSd : public platform::DnsSd
{
public:
    Result<std::unique_ptr<platform::DnsSdAnnouncement>> announce(const platform::DnsSdService &service) override
    {
        announced = service;
        // Announcing fails on purpose: the scanner has to go on and browse all the same.
        return Result<std::unique_ptr<platform::DnsSdAnnouncement>>::failure(QStringLiteral("not here"));
    }
    Result<std::unique_ptr<platform::DnsSdBrowse>> browse(const QString &) override
    {
        auto made = std::make_unique<FakeBrowse>();
        // Taken before ownership moves to the caller, so it is valid only as long as the caller
        // keeps the browse.
        browser = made.get();
        return std::unique_ptr<platform::DnsSdBrowse>(std::move(made));
    }
    platform::DnsSdService announced;
    // Null until browse() has been called.
    FakeBrowse *browser = nullptr;
};

// Builds a service as an event would carry it. Empty attributes and addresses describe one that
// has been found but not yet resolved.
platform::DnsSdService service(const QString &name, QList<QPair<QString, QString>> txt, QStringList addresses)
{
    platform::DnsSdService s;
    s.name = name;
    s.type = NetworkScanner::kServiceType;
    s.txt = std::move(txt);
    s.addresses = std::move(addresses);
    return s;
}

class NetworkScannerTest : public ::testing::Test
{
protected:
    void make(NetworkScannerConfig config, platform::DnsSd *dnsSd = nullptr)
    {
        scanner = std::make_unique<NetworkScanner>(node.identity, dnsSd, interfaces, config);
        // Set before start(), so that no sighting is missed. Each is noted as id@address.
        scanner->onPairedDeviceSeen = [this](QString id, QString address) { seen << id + QLatin1Char('@') + address; };
        await(scanner->start());
    }
    void TearDown() override
    {
        // The scanner is absent if a test stopped before make(). Disposal is awaited here, while
        // node and interfaces still exist.
        if (scanner)
            await(scanner->dispose());
    }

    Node node{QStringLiteral("居間のPC")};
    platform::FixedNetworkInterfaces interfaces;
    // Declared after node and interfaces, from which it is built, so it is destroyed before them.
    std::unique_ptr<NetworkScanner> scanner;
    QStringList seen;
};

} // namespace

// Datagrams from a peer at 127.0.0.2, with the scanner listening on 127.0.0.1 (same port).
TEST_F(NetworkScannerTest, DatagramsAreAnsweredRecordedOrDropped)
{
    const quint16 port = freeUdpPort();
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress::LocalHost;
    config.udpPort = port;
    make(config);
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), port));
    auto send = [&](const QByteArray &bytes) { peer.writeDatagram(bytes, QHostAddress::LocalHost, port); };

    // Of the eight datagrams two are answered and two are listed. The scanner's own id, the HELLO,
    // the two unparsable ones and the one without an id have no effect; "bad" is answered but not
    // listed, peer-2 listed but not answered, and peer-1 both.
    send(R"({"type":"DISCOVER","deviceId":")" + node.id().toUtf8() + R"(","deviceName":"me"})");
    send(R"({"type":"HELLO","deviceId":"other","deviceName":"x"})");
    send("not json");
    send("\xff\xfe{}");
    send(R"({"type":"DISCOVER","deviceId":"bad","deviceName":42})");
    send(R"({"type":"DISCOVER","deviceName":"no id"})");
    // A response must not be answered in turn, or two scanners would keep replying to each other.
    send(R"({"type":"DISCOVER_RESPONSE","deviceId":"peer-2"})");
    send(R"({"type":"DISCOVER","deviceId":"peer-1","deviceName":"スマホ","platform":"android","version":"1.0.0"})");

    // Answers go to the two DISCOVERs from a peer; the one with a bad name is answered before
    // its name is read, and only then dropped.
    const QByteArray expected = R"({"type":"DISCOVER_RESPONSE","deviceId":")" + node.id().toUtf8()
                                + R"(","deviceName":"居間のPC","platform":"linux","version":"1.0.0"})";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return peer.hasPendingDatagrams(); }, 5000));
        EXPECT_EQ(peer.receiveDatagram().data(), expected);
    }
    // Leaves time for a surplus answer to arrive before its absence is checked.
    QTest::qWait(100);
    EXPECT_FALSE(peer.hasPendingDatagrams());
    const std::vector<DiscoveredDevice> table = scanner->current();
    ASSERT_EQ(table.size(), 2u);
    // Devices stand in the order they were first heard, and peer-2 was sent before peer-1.
    EXPECT_EQ(table[0].deviceId, QStringLiteral("peer-2"));
    // A missing name or platform does not drop the device; default texts fill in.
    EXPECT_EQ(table[0].deviceName, QStringLiteral("Unknown"));
    EXPECT_EQ(table[0].platform, QStringLiteral("unknown"));
    EXPECT_EQ(table[1].deviceName, QStringLiteral("スマホ"));
    // The datagram holds no address: it is taken from the sender.
    EXPECT_EQ(table[1].address, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("peer-2@127.0.0.2"), QStringLiteral("peer-1@127.0.0.2")}));
}

TEST_F(NetworkScannerTest, StaleDevicesAreRemovedByTheCleanup)
{
    const quint16 port = freeUdpPort();
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress::LocalHost;
    config.udpPort = port;
    config.cleanupPeriod = 100ms;
    // With a cleanup every 100 ms, a silent device goes at the first pass after its 300 ms are
    // over, so roughly 300 to 400 ms after it was last heard.
    config.staleAfter = 300ms;
    make(config);
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress(QStringLiteral("127.0.0.3")), port));
    peer.writeDatagram(R"({"type":"DISCOVER_RESPONSE","deviceId":"p"})", QHostAddress::LocalHost, port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scanner->current().size() == 1; }, 5000));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scanner->current().empty(); }, 5000));
    // The clock starts only when the test notices the device, a little after it was recorded,
    // hence 250 and not the full 300.
    EXPECT_GE(clock.elapsed(), 250);
}

TEST(NetworkScannerStatic, SubnetOfTheFirstUsableAddress)
{
    using List = QList<platform::InterfaceAddresses>;
    struct Case { List list; std::optional<QString> prefix; };
    const Case cases[] = {
        {List{{QStringLiteral("eth0"), {QStringLiteral("10.0.5.7")}}}, QStringLiteral("10.0.5")},
        {List{{QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}},
              {QStringLiteral("wlan0"), {QStringLiteral("169.254.3.4"), QStringLiteral("192.168.1.23")}}},
         QStringLiteral("192.168.1")},
        {List{{QStringLiteral("eth0"), {QStringLiteral("169.254.10.1")}}}, std::nullopt},
        {List{}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NetworkScanner::localSubnetPrefix(c.list), c.prefix);
}

TEST(NetworkScannerStatic, TxtAttributesFitIn511Bytes)
{
    EXPECT_EQ(NetworkScanner::txtAttribute(QStringLiteral("nm"), QStringLiteral("Desk")), "nm=Desk");
    // U+3042 takes three bytes in UTF-8, so the name alone is over 900 bytes and has to be cut.
    const QString longName = QString(300, QChar(0x3042)) + QStringLiteral("😀");
    const QByteArray attribute = NetworkScanner::txtAttribute(QStringLiteral("nm"), longName);
    EXPECT_LE(attribute.size(), 511);
    // The cut falls between characters and so wastes at most two bytes. Here "nm=" takes 3 and
    // leaves 508, room for 169 characters of 3 bytes, which makes 510 in all.
    EXPECT_GE(attribute.size(), 509);
    EXPECT_TRUE(QByteArrayView(attribute).isValidUtf8());
    // Past the three bytes of "nm=", the rest must be an unaltered beginning of the name.
    EXPECT_TRUE(longName.startsWith(QString::fromUtf8(attribute.mid(3))));
}

// Resolves go one at a time; a silent one is given up after the limit; a peer found over
// DNS-SD ends the sweeps.
TEST_F(NetworkScannerTest, DnsSdResolvesOneAtATimeAndStopsSweeps)
{
    FakeDnsSd dnsSd;
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress(QStringLiteral("192.0.2.1")); // not ours: no UDP, no traffic
    config.resolveLimit = 100ms;
    config.sweepPacing = 1ms;
    // Gives the sweep the subnet 10.0.5 to work on.
    interfaces.setInterfaces({{QStringLiteral("eth0"), {QStringLiteral("10.0.5.7")}}});
    make(config, &dnsSd);
    // The instance name is the device id; the readable name travels in the "nm" attribute.
    EXPECT_EQ(dnsSd.announced.name, node.id());
    EXPECT_EQ(dnsSd.announced.attribute(QStringLiteral("nm")), QStringLiteral("居間のPC"));
    ASSERT_NE(dnsSd.browser, nullptr);
    FakeBrowse &browse = *dnsSd.browser;

    // All four are found at once, but only the first is asked; the others wait in line.
    Q_EMIT browse.found(service(QStringLiteral("silent"), {}, {}));
    Q_EMIT browse.found(service(QStringLiteral("self"), {}, {}));
    Q_EMIT browse.found(service(QStringLiteral("noaddr"), {}, {}));
    Q_EMIT browse.found(service(QStringLiteral("peer"), {}, {}));
    EXPECT_EQ(browse.resolveRequests, QStringList{QStringLiteral("silent")});
    // Nothing answers for "silent", so the second request goes out only once resolveLimit has
    // passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return browse.resolveRequests.size() == 2; }, 5000));

    // This device sees its own announcement. It must not count as a peer, or it would end the
    // sweeps with nobody found.
    Q_EMIT browse.resolved(service(QStringLiteral("self"), {{QStringLiteral("id"), node.id()}}, {QStringLiteral("10.0.5.9")}));
    EXPECT_FALSE(scanner->mdnsFound());
    // A service without an address cannot be reached, so it is not listed, yet it still makes way
    // for the next in line.
    Q_EMIT browse.resolved(service(QStringLiteral("noaddr"), {{QStringLiteral("id"), QStringLiteral("x")}}, {}));
    EXPECT_EQ(browse.resolveRequests.size(), 4); // the next one at once
    EXPECT_TRUE(scanner->current().empty());

    await(scanner->startUdpUnicastScan());
    // The call returns while the sweep is still running, which lets the next event interrupt it.
    EXPECT_TRUE(scanner->isSweeping());
    Q_EMIT browse.resolved(service(QStringLiteral("peer"),
                                   {{QStringLiteral("id"), QStringLiteral("p1")}, {QStringLiteral("nm"), QStringLiteral("Tab")},
                                    {QStringLiteral("pl"), QStringLiteral("android")}},
                                   {QStringLiteral("10.0.5.20")}));
    EXPECT_TRUE(scanner->mdnsFound());
    ASSERT_EQ(scanner->current().size(), 1u);
    EXPECT_EQ(scanner->current()[0].address, QStringLiteral("10.0.5.20"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("p1@10.0.5.20")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scanner->isSweeping(); }, 20000)); // the running sweep ends
    await(scanner->startUdpUnicastScan());
    EXPECT_FALSE(scanner->isSweeping()); // and no new one starts

    Q_EMIT browse.lost(service(QStringLiteral("peer"), {}, {})); // without attributes: nothing
    EXPECT_EQ(scanner->current().size(), 1u);
    // The device to drop is known by its "id" attribute, not by the service name, so the same
    // event now takes effect.
    Q_EMIT browse.lost(service(QStringLiteral("peer"), {{QStringLiteral("id"), QStringLiteral("p1")}}, {}));
    EXPECT_TRUE(scanner->current().empty());
}

TEST_F(NetworkScannerTest, NoSweepWithoutAUsableAddress)
{
    NetworkScannerConfig config;
    // An address this machine does not have makes the bind fail. The scanner logs that and stays
    // usable, as the calls below show.
    config.udpBindAddress = QHostAddress(QStringLiteral("192.0.2.1"));
    interfaces.setInterfaces({{QStringLiteral("eth0"), {QStringLiteral("169.254.3.4")}}});
    // Must exist before make(), since the failure is logged during start().
    LogCapture log;
    make(config);
    EXPECT_TRUE(log.contains(QStringLiteral("UDPレシーバーの起動に失敗しました: ")));
    await(scanner->startUdpUnicastScan());
    EXPECT_FALSE(scanner->isSweeping());
    // A failing interface lookup is logged with its reason, and the awaited call still returns
    // normally.
    interfaces.failWith(QStringLiteral("no interfaces"));
    await(scanner->startUdpUnicastScan());
    EXPECT_TRUE(log.contains(QStringLiteral("ローカルサブネットの取得に失敗しました: no interfaces")));
}

// A peer still announced over DNS-SD stays listed although no sweep refreshes it.
TEST_F(NetworkScannerTest, AnnouncedPeersStayUntilLost)
{
    FakeDnsSd dnsSd;
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress(QStringLiteral("192.0.2.1")); // not ours: no UDP, no traffic
    config.cleanupPeriod = 50ms;
    config.staleAfter = 100ms;
    make(config, &dnsSd);
    FakeBrowse &browse = *dnsSd.browser;
    Q_EMIT browse.found(service(QStringLiteral("peer"), {}, {}));
    Q_EMIT browse.resolved(service(QStringLiteral("peer"), {{QStringLiteral("id"), QStringLiteral("p1")}},
                                   {QStringLiteral("10.0.5.20")}));
    // Four times staleAfter and about eight cleanups: by age alone the peer would be long gone.
    QTest::qWait(400);
    EXPECT_EQ(scanner->current().size(), 1u);
    Q_EMIT browse.lost(service(QStringLiteral("peer"), {{QStringLiteral("id"), QStringLiteral("p1")}}, {}));
    EXPECT_TRUE(scanner->current().empty());
}

TEST(NetworkScannerStatic, TypedAddressesAreDottedIPv4Only)
{
    // A null second value means the text is refused. Spaces around an address are trimmed, and
    // leading zeros are read as decimal, so 020 becomes 20 and not the octal 16. Refused are a
    // wrong number of parts, a part above 255, IPv6, host names, the unspecified, broadcast and
    // multicast addresses, and full-width digits.
    const std::pair<const char *, const char *> cases[] = {
        {"192.168.1.20", "192.168.1.20"}, {" 10.0.0.7 ", "10.0.0.7"}, {"192.168.001.020", "192.168.1.20"},
        {"", nullptr}, {"192.168.1", nullptr}, {"192.168.1.256", nullptr}, {"1.2.3.4.5", nullptr},
        {"fe80::1", nullptr}, {"host.local", nullptr}, {"0.0.0.0", nullptr}, {"255.255.255.255", nullptr},
        {"224.0.0.251", nullptr}, {"１９２.168.1.20", nullptr}};
    for (const auto &[text, expected] : cases) {
        const std::optional<QHostAddress> parsed = NetworkScanner::parseIPv4(QString::fromUtf8(text));
        if (expected)
            EXPECT_EQ(parsed ? parsed->toString() : QString(), QString::fromLatin1(expected)) << text;
        else
            EXPECT_FALSE(parsed) << text;
    }
}

// A device asked at its address alone answers and is listed, and stays listed: it is asked
// again on every cleanup. This device's own address and an address nobody answers at say so.
TEST_F(NetworkScannerTest, ADeviceAskedAtItsAddressIsListedAndKept)
{
    const quint16 port = freeUdpPort();
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress::LocalHost;
    config.udpPort = port;
    config.cleanupPeriod = 100ms;
    config.staleAfter = 300ms;
    // Bounds the wait for an answer, and so how long the probe of a silent address takes.
    config.probeWait = 400ms;
    interfaces.setInterfaces({{QStringLiteral("en0"), {QStringLiteral("192.0.2.10")}}});
    make(config);
    Node other(QStringLiteral("書斎のPC"));
    platform::FixedNetworkInterfaces otherInterfaces;
    NetworkScannerConfig otherConfig = config;
    // The same port on another loopback address, so that the two scanners reach each other within
    // one machine.
    otherConfig.udpBindAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    NetworkScanner answering(other.identity, nullptr, otherInterfaces, otherConfig);
    await(answering.start());

    using Outcome = NetworkScanner::ProbeOutcome;
    const NetworkScanner::ProbeResult found = await(scanner->probeAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(found.outcome, Outcome::found);
    ASSERT_TRUE(found.device);
    EXPECT_EQ(found.device->deviceName, QStringLiteral("書斎のPC"));
    EXPECT_EQ(found.device->address, QStringLiteral("127.0.0.2"));
    // Without fresh answers the entry would have expired after 300 ms.
    QTest::qWait(700); // past staleAfter, several cleanups
    ASSERT_EQ(scanner->current().size(), 1u);
    EXPECT_EQ(scanner->current()[0].deviceId, other.id());

    EXPECT_EQ(await(scanner->probeAddress(QStringLiteral("127.0.0.1"))).outcome, Outcome::ownAddress);
    EXPECT_EQ(await(scanner->probeAddress(QStringLiteral("192.0.2.10"))).outcome, Outcome::ownAddress);
    EXPECT_EQ(await(scanner->probeAddress(QStringLiteral("127.0.0.9"))).outcome, Outcome::noAnswer);
    EXPECT_EQ(await(scanner->probeAddress(QStringLiteral("my laptop"))).outcome, Outcome::invalidAddress);
    // TearDown looks after the fixture's scanner only, so this one is disposed here.
    await(answering.dispose());
}
