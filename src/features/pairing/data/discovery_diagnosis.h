#pragma once

#include "platform/network_interfaces.h"
#include "util/result.h"

#include <QCoroTask>
#include <QString>

#include <vector>

namespace tarvex {

class NetworkScanner;
namespace platform {
class FirewallRules;
}

// What the diagnosis of "why can't I see my device?" looks at.
struct DiscoverySituation
{
    Result<QList<platform::InterfaceAddresses>> interfaces = QList<platform::InterfaceAddresses>();
    quint16 udpPort = 0;
    quint16 tcpPort = 0;
    bool udpListening = false;
    bool dnsSdAnnounced = false;
    int datagramsLastMinute = 0;
    // The packet filter's rules, or why they could not be read.
    Result<QString> firewall = QString();

    // The rules are read without blocking; the rest is taken at the call.
    static QCoro::Task<DiscoverySituation> of(NetworkScanner &scanner,
                                              platform::NetworkInterfaces &interfaces,
                                              platform::FirewallRules *firewall, quint16 tcpPort);
};

// One point the diagnosis checked: what it found, in plain words, and what to do when it is a
// problem.
struct DiagnosisCheck
{
    QString id;
    QString title;
    QString finding;
    QString advice; // empty when all is well
    bool problem = false;

    QString key() const { return id; }
    bool operator==(const DiagnosisCheck &) const = default;
};

// The checks in the order a person reads them: network, ports, DNS-SD, datagrams, firewall.
std::vector<DiagnosisCheck> diagnoseDiscovery(const DiscoverySituation &situation);

} // namespace tarvex
