/*
 * Explains why peers may not be found. DiscoverySituation::of() gathers the facts from the
 * interfaces, the scanner and the firewall into one snapshot, and diagnoseDiscovery() turns it
 * into five checks in a fixed order. Each check states a finding, and one that marks a problem
 * also gives advice. The checks only read the snapshot, so they can run on any situation filled in
 * by hand, without a network.
 */
#include "discovery_diagnosis.h"

#include "features/pairing/data/network_scanner.h"
#include "platform/firewall_rules.h"

#include <QRegularExpression>

namespace tarvex {

namespace {

// Interface names of tunnels and of virtual bridges, which peers on the LAN do not reach.
bool startsWithAny(const QString &name, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes)
        if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    return false;
}

bool isVpn(const QString &name)
{
    // Matched as prefixes without regard to case, so "tun0", "wg0" and "Tailscale" all count.
    return startsWithAny(name, {"tun", "tap", "wg", "ppp", "utun", "ipsec", "vpn", "tailscale", "zt", "nordlynx"});
}

bool isContainerBridge(const QString &name)
{
    // The hyphen in "br-" matters: "br-1a2b" is taken for a container bridge, while an ordinary
    // bridge named "br0" is not.
    return startsWithAny(name, {"docker", "br-", "virbr", "veth", "lxc", "lxd", "cni", "podman", "vmnet", "vboxnet",
                                "flannel", "cali"});
}

DiagnosisCheck networkCheck(const DiscoverySituation &s)
{
    DiagnosisCheck check{QStringLiteral("network"), QStringLiteral("ネットワーク"), {}, {}, false};
    if (!s.interfaces) {
        check.problem = true;
        check.finding = QStringLiteral("ネットワークインターフェースを取得できませんでした: ") + s.interfaces.error();
        check.advice = QStringLiteral("ネットワークの設定を確認してください");
        return check;
    }
    // The first address outside 127.* decides the whole check and returns, so the order of the
    // interface list matters and later addresses are not looked at.
    for (const platform::InterfaceAddresses &interface : s.interfaces.value()) {
        for (const QString &address : interface.ipv4) {
            if (address.startsWith(QLatin1String("127.")))
                continue;
            const QString where = interface.name + QStringLiteral(" ・ ") + address;
            if (address.startsWith(QLatin1String("169.254."))) {
                check.problem = true;
                check.finding = where + QStringLiteral("：リンクローカルアドレスです");
                check.advice = QStringLiteral("ルーターからアドレスを受け取れていません。Wi-Fi または LAN への接続を確認してください");
            } else if (isVpn(interface.name)) {
                check.problem = true;
                check.finding = where + QStringLiteral("：VPN のインターフェースです");
                check.advice = QStringLiteral("相手のデバイスは通常 VPN のアドレスに届きません。VPN を切断するか、同じ LAN に接続してください");
            } else if (isContainerBridge(interface.name)) {
                check.problem = true;
                check.finding = where + QStringLiteral("：コンテナや仮想マシン用のブリッジです");
                check.advice = QStringLiteral("相手のデバイスはこのアドレスに届きません。Wi-Fi または有線 LAN のインターフェースを確認してください");
            } else {
                check.finding = where + QStringLiteral(" で探索しています");
            }
            return check;
        }
    }
    // Reached when no interface has an IPv4 address, or when loopback addresses are the only ones.
    check.problem = true;
    check.finding = QStringLiteral("IPv4 アドレスがありません");
    check.advice = QStringLiteral("Wi-Fi または有線 LAN に接続してください");
    return check;
}

DiagnosisCheck portsCheck(const DiscoverySituation &s)
{
    DiagnosisCheck check{QStringLiteral("ports"), QStringLiteral("ポート"), {}, {}, false};
    if (s.udpListening) {
        check.finding = QStringLiteral("UDP %1 と TCP %2 で待ち受けています").arg(s.udpPort).arg(s.tcpPort);
        return check;
    }
    check.problem = true;
    check.finding = QStringLiteral("UDP %1 を開けませんでした（TCP %2 は待ち受け中）").arg(s.udpPort).arg(s.tcpPort);
    check.advice = QStringLiteral("別のプログラムが UDP %1 を使っています。そのプログラムを終了してから Tarvex を起動し直してください")
                       .arg(s.udpPort);
    return check;
}

DiagnosisCheck dnsSdCheck(const DiscoverySituation &s)
{
    DiagnosisCheck check{QStringLiteral("dnsSd"), QStringLiteral("DNS-SD"), {}, {}, false};
    if (s.dnsSdAnnounced) {
        check.finding = QStringLiteral("avahi でこのデバイスを告知しています");
        return check;
    }
    check.problem = true;
    check.finding = QStringLiteral("DNS-SD（avahi-daemon）が使えないため、UDP の探索だけで動いています");
    check.advice = QStringLiteral("avahi-daemon をインストールして起動してください（sudo systemctl enable --now avahi-daemon）");
    return check;
}

DiagnosisCheck datagramsCheck(const DiscoverySituation &s, bool networkUsable)
{
    DiagnosisCheck check{QStringLiteral("datagrams"), QStringLiteral("探索パケット"), {}, {}, false};
    // This finding stands unless silence is itself the problem. With 0 datagrams and a closed UDP
    // port it stays a plain count, and the ports check reports the cause.
    check.finding = QStringLiteral("直近 1 分間に他のデバイスから %1 件届きました").arg(s.datagramsLastMinute);
    // Without a socket or a network there is a known cause already; silence says nothing more.
    if (s.datagramsLastMinute > 0 || !s.udpListening || !networkUsable)
        return check;
    check.problem = true;
    check.finding = QStringLiteral("直近 1 分間、他のデバイスからの探索パケットが届いていません");
    check.advice = QStringLiteral("相手のデバイスで Tarvex が起動していても届かない場合、ルーターのクライアント分離"
                                  "（AP アイソレーション）やファイアウォールがデバイス間の通信を止めています。"
                                  "「IP アドレスで接続」も試してください");
    return check;
}

DiagnosisCheck firewallCheck(const DiscoverySituation &s)
{
    DiagnosisCheck check{QStringLiteral("firewall"), QStringLiteral("ファイアウォール"), {}, {}, false};
    // Unreadable rules say nothing about whether traffic is blocked, so this result is not marked
    // as a problem. A platform without a firewall reader ends up here too.
    if (!s.firewall) {
        check.finding = QStringLiteral("ルールを読めませんでした（管理者権限が必要な場合があります）");
        return check;
    }
    // A rule that names one of the ports and drops or rejects what it matches.
    QStringList blocked;
    const QString udp = QString::number(s.udpPort), tcp = QString::number(s.tcpPort);
    // The rules are examined as text, one line at a time. A line counts only if it holds "dport"
    // together with a drop or reject that follows a space.
    for (const QString &line : s.firewall.value().split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("dport"))
            || !(line.contains(QLatin1String(" drop")) || line.contains(QLatin1String(" reject"))))
            continue;
        for (const QString &port : {udp, tcp}) {
            // The lookarounds keep a port from matching inside a longer number: for port 4000,
            // "dport 4000" matches, but "dport 14000" and "dport 40001" do not.
            const QRegularExpression number(QStringLiteral("(?<![0-9])") + port + QStringLiteral("(?![0-9])"));
            const QString named = (port == udp ? QStringLiteral("UDP ") : QStringLiteral("TCP ")) + port;
            // Several rules may block the same port; it is still named once in the finding.
            if (line.contains(number) && !blocked.contains(named))
                blocked << named;
        }
    }
    if (blocked.isEmpty()) {
        check.finding = QStringLiteral("UDP %1 と TCP %2 を止めるルールはありません").arg(udp, tcp);
        return check;
    }
    check.problem = true;
    check.finding = QStringLiteral("ルールが %1 を止めています").arg(blocked.join(QStringLiteral(" と ")));
    check.advice = QStringLiteral("ファイアウォールで UDP %1 と TCP %2 の受信を許可してください").arg(udp, tcp);
    return check;
}

} // namespace

QCoro::Task<DiscoverySituation> DiscoverySituation::of(NetworkScanner &scanner,
                                                       platform::NetworkInterfaces &interfaces,
                                                       platform::FirewallRules *firewall, quint16 tcpPort)
{
    DiscoverySituation s;
    // The interface and scanner facts are all read before the co_await below, so they describe one
    // moment. After the coroutine resumes it touches only its own snapshot, not the scanner or the
    // interfaces.
    s.interfaces = interfaces.list();
    s.udpPort = scanner.config().udpPort;
    s.tcpPort = tcpPort;
    s.udpListening = scanner.isListening();
    s.dnsSdAnnounced = scanner.isAnnounced();
    s.datagramsLastMinute = scanner.datagramsFromOthers();
    if (firewall)
        s.firewall = co_await firewall->read();
    else
        s.firewall = Status::failure(QStringLiteral("no firewall reader"));
    co_return s;
}

std::vector<DiagnosisCheck> diagnoseDiscovery(const DiscoverySituation &situation)
{
    // One address outside 127.* is enough, whatever its interface. A failed interface listing
    // leaves this false, which keeps the datagram check from reporting silence as a separate
    // problem.
    bool networkUsable = false;
    if (situation.interfaces)
        for (const platform::InterfaceAddresses &interface : situation.interfaces.value())
            for (const QString &address : interface.ipv4)
                networkUsable = networkUsable || !address.startsWith(QLatin1String("127."));
    return {networkCheck(situation), portsCheck(situation), dnsSdCheck(situation), datagramsCheck(situation, networkUsable),
            firewallCheck(situation)};
}

} // namespace tarvex
