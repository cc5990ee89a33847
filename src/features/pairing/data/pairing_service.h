#pragma once

#include "platform/network_interfaces.h"
#include "shared/models/network_models.h"
#include "shared/models/wire_types.h"
#include "util/async.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tarvex {

class ConnectionService;
class CryptoService;
class DeviceIdentity;

// One QR pairing offer: what the QR code carries.
struct QrPayload
{
    QString deviceId;
    QString deviceName;
    QString platform;
    QString ip;
    int port = wire::kPeerPort;
    QString sessionId;
    QString sessionKey;
    QString appVersion;

    // The compact JSON text shown as the QR code, keys in this order.
    QString encode() const;
};

enum class PinPairingPhase { connecting, awaitingApproval, success, failed };

struct PinPairingState
{
    PinPairingPhase phase = PinPairingPhase::connecting;
    QString code; // with awaitingApproval only
};

// The states of one PIN pairing for one listener: states added before the listener asks are
// kept for it. next() gives nothing once the stream has ended and been read to its end.
class PinPairingStates : public QObject
{
    Q_OBJECT
public:
    void add(PinPairingState state);
    void close();
    bool isClosed() const { return m_closed; }
    QCoro::Task<std::optional<PinPairingState>> next();

Q_SIGNALS:
    void changed();

private:
    std::deque<PinPairingState> m_queue;
    bool m_closed = false;
};

// Starts the two ways of pairing: a QR offer that another device scans, and a PIN pairing
// with a device found on the LAN.
class PairingService
{
public:
    struct PinPairing
    {
        std::shared_ptr<PinPairingStates> states;
        std::function<void()> cancelFn; // asks the pairing to stop; later calls do nothing
    };

    PairingService(const CryptoService &crypto, ConnectionService &connections,
                   const DeviceIdentity &identity, platform::NetworkInterfaces &interfaces);

    // A new offer registered with the connection service, or nothing without a usable address
    // or without a listener. The offer names the port the listener really has, so a scanning
    // peer reaches it wherever it was bound.
    std::optional<QrPayload> createPairingSession();
    void cancel(const QString &sessionId);
    PinPairing startPinPairing(DiscoveredDevice device);

    // The first usable IPv4 address; 192.168.137.x (a shared hotspot) only as a fallback.
    static std::optional<QString> chooseLocalIp(const QList<platform::InterfaceAddresses> &list);

private:
    std::optional<QString> localIp();

    const CryptoService &m_crypto;
    ConnectionService &m_connections;
    const DeviceIdentity &m_identity;
    platform::NetworkInterfaces &m_interfaces;
};

} // namespace tarvex
