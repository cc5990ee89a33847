#pragma once

#include "shared/models/device.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace tarvex {

class CryptoService;
class DeviceIdentity;

// The peer connection registry. Placeholder until the secure peer link is built: it has the
// operations start-up and shutdown call, listens nowhere and never connects.
class ConnectionService
{
public:
    // Asked while a peer pairs by PIN: the comparison code and the peer's name; true accepts.
    using PinApproval = std::function<QCoro::Task<bool>(QString code, QString deviceName)>;

    ConnectionService(CryptoService &crypto, DeviceIdentity &identity)
        : m_crypto(crypto), m_identity(identity)
    {
    }

    PinApproval onPinApproval;

    QCoro::Task<void> start() { co_return; }
    QCoro::Task<bool> reconnect(Device device)
    {
        Q_UNUSED(device);
        co_return false;
    }
    bool isConnected(const QString &deviceId) const
    {
        Q_UNUSED(deviceId);
        return false;
    }
    void resetReconnectBackoff() {}
    QCoro::Task<void> closeAll() { co_return; }
    QCoro::Task<void> dispose() { co_return; }

private:
    [[maybe_unused]] CryptoService &m_crypto;
    [[maybe_unused]] DeviceIdentity &m_identity;
};

} // namespace tarvex
