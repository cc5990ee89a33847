#pragma once

#include "platform/dns_sd.h"
#include "platform/network_interfaces.h"
#include "shared/models/network_models.h"
#include "shared/models/wire_types.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QUdpSocket;

namespace tarvex {

class DeviceIdentity;

struct NetworkScannerConfig
{
    QHostAddress udpBindAddress = QHostAddress(QHostAddress::AnyIPv4);
    quint16 udpPort = wire::kDiscoveryPort;
    quint16 tcpPort = wire::kPeerPort; // announced over DNS-SD
    std::chrono::milliseconds initialSweepDelay{10000};
    std::chrono::milliseconds cleanupPeriod{10000};
    std::chrono::milliseconds staleAfter{15000};
    std::chrono::milliseconds sweepPacing{5};
    std::chrono::milliseconds resolveLimit{5000};
    // How long a device asked at its address alone may take to answer.
    std::chrono::milliseconds probeWait{3000};
};

// Finds other instances on the LAN: DNS-SD announce/browse of "_tarvex._udp", a UDP responder
// on its UDP port, and a /24 sweep of DISCOVER datagrams when DNS-SD has found nobody. Keeps a
// short-lived table of the devices seen; it never opens a connection.
class NetworkScanner : public QObject
{
    Q_OBJECT
public:
    static inline const QString kServiceType = QStringLiteral("_tarvex._udp");
    static constexpr int kMaxTxtAttributeBytes = 511;

    // Called for every device recorded, paired or not, with its id and IPv4 address.
    using PairedDeviceSeen = std::function<void(QString deviceId, QString address)>;

    // dnsSd may be null: the scanner then runs on UDP alone.
    NetworkScanner(const DeviceIdentity &identity, platform::DnsSd *dnsSd,
                   platform::NetworkInterfaces &interfaces, NetworkScannerConfig config = {});
    ~NetworkScanner() override;

    QCoro::Task<void> start();
    // One sweep of the local /24 subnet, unless DNS-SD has already found a peer.
    QCoro::Task<void> startUdpUnicastScan();
    QCoro::Task<void> stop();
    QCoro::Task<void> dispose();

    // Asks one address (dotted IPv4, typed by the user) with the DISCOVER datagram sent there
    // alone, for networks where broadcast and multicast do not pass. A device that answers is
    // listed like any other and asked again on every cleanup, so that it stays listed.
    enum class ProbeOutcome { found, invalidAddress, ownAddress, noAnswer, notListening };
    struct ProbeResult
    {
        ProbeOutcome outcome;
        std::optional<DiscoveredDevice> device;
    };
    QCoro::Task<ProbeResult> probeAddress(QString text);
    // Four decimal parts of 0-255; not 0.0.0.0, the broadcast address or a multicast group.
    static std::optional<QHostAddress> parseIPv4(const QString &text);

    // For the diagnosis of a device that cannot be seen.
    bool isListening() const { return m_udp != nullptr; }
    bool isAnnounced() const { return m_announcement != nullptr; }
    const NetworkScannerConfig &config() const { return m_config; }
    // Discovery datagrams from other devices within the last window.
    int datagramsFromOthers(std::chrono::milliseconds window = std::chrono::minutes(1)) const;

    std::vector<DiscoveredDevice> current() const { return m_table; }
    bool mdnsFound() const { return m_mdnsFound; }
    bool isSweeping() const { return m_sweep.isActive(); }

    PairedDeviceSeen onPairedDeviceSeen;

    // The subnet prefix ("192.168.1") of the first usable address, or nothing.
    static std::optional<QString> localSubnetPrefix(const QList<platform::InterfaceAddresses> &list);
    // "key=value", shortened from the end of the value to at most 511 bytes of UTF-8.
    static QByteArray txtAttribute(const QString &key, const QString &value);
    // The DISCOVER or DISCOVER_RESPONSE datagram of this device.
    QByteArray datagram(const char *type) const;

Q_SIGNALS:
    // The table changed (or the cleanup ran): the current list, in table order.
    void devices(const std::vector<tarvex::DiscoveredDevice> &devices);
    // A sweep of the subnet has sent its last datagram.
    void sweepFinished();

private:
    void startDnsSd();
    void startUdp();
    void onDatagrams();
    void handleDatagram(const QByteArray &data, const QHostAddress &sender);
    void sendResponse(const QHostAddress &to);
    void onSweepTick();
    void onFound(const platform::DnsSdService &service);
    void onResolved(const platform::DnsSdService &service);
    void onLost(const platform::DnsSdService &service);
    void drainResolveQueue();
    void settleResolve();
    void record(const QString &deviceId, const QString &name, const QString &address,
                const QString &platform);
    void cleanup();
    bool isOwnAddress(const QHostAddress &address) const;

    const DeviceIdentity &m_identity;
    platform::DnsSd *m_dnsSd;
    platform::NetworkInterfaces &m_interfaces;
    NetworkScannerConfig m_config;
    std::vector<DiscoveredDevice> m_table;
    QUdpSocket *m_udp = nullptr;
    std::unique_ptr<platform::DnsSdAnnouncement> m_announcement;
    std::unique_ptr<platform::DnsSdBrowse> m_browse;
    QQueue<platform::DnsSdService> m_resolveQueue;
    bool m_resolving = false;
    bool m_mdnsFound = false;
    QSet<QString> m_dnsSdLive; // resolved over DNS-SD and not lost since
    bool m_started = false;
    QTimer m_initialSweep;
    QTimer m_cleanup;
    QTimer m_sweep;
    QTimer m_resolveTimeout;
    QString m_sweepPrefix;
    QByteArray m_sweepDatagram;
    int m_sweepHost = 1;
    QSet<QString> m_probed; // addresses that answered a probe, asked again on every cleanup
    QElapsedTimer m_clock;
    std::deque<qint64> m_othersHeardAt; // m_clock times, the last minute's
};

} // namespace tarvex
