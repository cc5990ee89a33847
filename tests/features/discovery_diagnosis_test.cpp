// The diagnosis of a device that others cannot see: each fault gives its own finding with
// advice, and a healthy device none.
#include "features/pairing/data/discovery_diagnosis.h"
#include "features/pairing/data/network_scanner.h"
#include "platform/firewall_rules.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "support/await.h"
#include "support/node.h"

#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>

using namespace tarvex;
using namespace tarvex::test;

namespace {

using Interfaces = QList<platform::InterfaceAddresses>;

// A device on a working LAN with peers around, and a firewall that leaves the two ports alone.
DiscoverySituation healthy()
{
    DiscoverySituation s;
    // Loopback sits beside one private LAN address; the healthy baseline expects no network
    // finding, so the extra "lo" entry must not count as a fault.
    s.interfaces = Interfaces{{QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}},
                              {QStringLiteral("wlp2s0"), {QStringLiteral("192.168.1.23")}}};
    s.udpPort = 41234;
    s.tcpPort = 41235;
    s.udpListening = true;
    s.dnsSdAnnounced = true;
    // Any count above zero avoids the silence finding; the "silence" case sets this to 0.
    s.datagramsLastMinute = 4;
    // The near miss matters here: 412345 begins with the digits of UDP port 41234, so a plain
    // substring search would report this drop rule. Ports must be compared as whole numbers, and
    // drops of other ports, such as 5353, must not count.
    s.firewall = QStringLiteral("table inet filter {\n"
                                "  chain input {\n"
                                "    type filter hook input priority filter; policy accept;\n"
                                "    tcp dport 22 accept\n"
                                "    udp dport 412345 drop\n"
                                "    udp dport 5353 drop\n"
                                "  }\n"
                                "}\n");
    return s;
}

// Reduces the diagnosis to "id:finding" strings for the failing checks, in the order
// diagnoseDiscovery returns them, so a test can compare the whole list. On the way it checks two
// rules on every entry, healthy ones included: advice is present exactly when there is a problem,
// and the finding text is never empty.
QStringList problems(const DiscoverySituation &situation)
{
    QStringList ids;
    for (const DiagnosisCheck &check : diagnoseDiscovery(situation)) {
        EXPECT_EQ(check.problem, !check.advice.isEmpty()) << check.id.toStdString();
        EXPECT_FALSE(check.finding.isEmpty()) << check.id.toStdString();
        if (check.problem)
            ids << check.id + QLatin1Char(':') + check.finding;
    }
    return ids;
}

// A firewall reader whose read fails, which keeps the scanner test independent of the rules on the
// machine running it. An unreadable firewall counts as unknown and gives no problem.
class Rules : public platform::FirewallRules
{
public:
    QCoro::Task<Result<QString>> read() override
    {
        co_return Result<QString>(Status::failure(QStringLiteral("permission denied")));
    }
};

} // namespace

TEST(DiscoveryDiagnosisTest, EachFaultHasItsOwnFinding)
{
    EXPECT_EQ(problems(healthy()), QStringList());

    struct Case
    {
        const char *name;
        std::function<void(DiscoverySituation &)> fault;
        // A null pointer means that the change must produce no problem.
        const char *expected; // id and finding of the one problem
    };
    // Where UDP is not listening, silence is a consequence, so "port held" also zeroes the
    // datagram count and still expects only the ports finding. The interface cases replace the
    // whole list, leaving no usable LAN address to hide the bad one.
    const Case cases[] = {
        {"port held", [](DiscoverySituation &s) { s.udpListening = false; s.datagramsLastMinute = 0; },
         "ports:UDP 41234 を開けませんでした（TCP 41235 は待ち受け中）"},
        {"no avahi", [](DiscoverySituation &s) { s.dnsSdAnnounced = false; },
         "dnsSd:DNS-SD（avahi-daemon）が使えないため、UDP の探索だけで動いています"},
        {"rule drops 41234",
         [](DiscoverySituation &s) { s.firewall = s.firewall.value() + QStringLiteral("udp dport { 53, 41234 } counter drop\n"); },
         "firewall:ルールが UDP 41234 を止めています"},
        {"rule rejects 41235", [](DiscoverySituation &s) { s.firewall = QStringLiteral("tcp dport 41235 reject\n"); },
         "firewall:ルールが TCP 41235 を止めています"},
        {"silence", [](DiscoverySituation &s) { s.datagramsLastMinute = 0; },
         "datagrams:直近 1 分間、他のデバイスからの探索パケットが届いていません"},
        {"vpn", [](DiscoverySituation &s) { s.interfaces = Interfaces{{QStringLiteral("tun0"), {QStringLiteral("10.8.0.2")}}}; },
         "network:tun0 ・ 10.8.0.2：VPN のインターフェースです"},
        {"bridge",
         [](DiscoverySituation &s) { s.interfaces = Interfaces{{QStringLiteral("docker0"), {QStringLiteral("172.17.0.1")}}}; },
         "network:docker0 ・ 172.17.0.1：コンテナや仮想マシン用のブリッジです"},
        {"link-local",
         [](DiscoverySituation &s) { s.interfaces = Interfaces{{QStringLiteral("eth0"), {QStringLiteral("169.254.7.9")}}}; },
         "network:eth0 ・ 169.254.7.9：リンクローカルアドレスです"},
        {"firewall unreadable", [](DiscoverySituation &s) { s.firewall = Status::failure(QStringLiteral("denied")); }, nullptr},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh healthy copy, so faults cannot add up.
        DiscoverySituation situation = healthy();
        c.fault(situation);
        EXPECT_EQ(problems(situation), c.expected ? QStringList{QString::fromUtf8(c.expected)} : QStringList()) << c.name;
    }
}

// Read from a real scanner: another program holding the UDP port without sharing it.
TEST(DiscoveryDiagnosisTest, APortHeldByAnotherProgramIsFound)
{
    QUdpSocket holder;
    // Port 0 lets the system pick a free port; the socket must stay open until the scanner has
    // tried to bind the same address and port.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    Node node(QStringLiteral("Desk"));
    platform::FixedNetworkInterfaces interfaces;
    interfaces.setInterfaces({{QStringLiteral("en0"), {QStringLiteral("192.168.1.23")}}});
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress::LocalHost;
    config.udpPort = holder.localPort();
    NetworkScanner scanner(node.identity, nullptr, interfaces, config);
    await(scanner.start());
    Rules rules;
    const DiscoverySituation situation = await(DiscoverySituation::of(scanner, interfaces, &rules, node.port()));
    EXPECT_FALSE(situation.udpListening);
    EXPECT_EQ(situation.tcpPort, node.port());
    const QStringList found = problems(situation);
    // The order matters: ports comes before dnsSd. Neither the missing datagrams nor the failed
    // firewall read adds an entry.
    EXPECT_EQ(found, (QStringList{QStringLiteral("ports:UDP %1 を開けませんでした（TCP %2 は待ち受け中）")
                                      .arg(holder.localPort())
                                      .arg(node.port()),
                                  QStringLiteral("dnsSd:DNS-SD（avahi-daemon）が使えないため、UDP の探索だけで動いています")}));
    // The checks above are EXPECTs, which do not return on failure, so the started scanner is
    // disposed of either way, while the node and interfaces it was given still exist.
    await(scanner.dispose());
}
