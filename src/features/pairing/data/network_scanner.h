#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace tarvex {

class DeviceIdentity;

// LAN discovery. Placeholder until discovery is built: it has the operations and the callback
// slot start-up uses, and finds nothing.
class NetworkScanner
{
public:
    // Called for every device discovery records, with its id and IPv4 address.
    using PairedDeviceSeen = std::function<void(QString deviceId, QString address)>;

    explicit NetworkScanner(DeviceIdentity &identity) : m_identity(identity) {}

    PairedDeviceSeen onPairedDeviceSeen;

    QCoro::Task<void> start() { co_return; }
    QCoro::Task<void> startUdpUnicastScan() { co_return; }
    QCoro::Task<void> dispose() { co_return; }

private:
    [[maybe_unused]] DeviceIdentity &m_identity;
};

} // namespace tarvex
