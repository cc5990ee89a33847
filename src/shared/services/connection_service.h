#pragma once

#include "shared/models/device.h"
#include "shared/models/network_models.h"
#include "shared/models/wire_types.h"
#include "shared/services/peer_connection.h"
#include "shared/services/reconnect_schedule.h"
#include "util/result.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace tarvex {

class CryptoService;
class DeviceIdentity;

struct ConnectionServiceConfig
{
    QHostAddress listenAddress = QHostAddress(QHostAddress::AnyIPv4);
    quint16 listenPort = wire::kPeerPort; // 0 picks a free port (tests)
    quint16 peerPort = wire::kPeerPort;   // where pairWithPin connects
    std::chrono::milliseconds helloLimit{10000};
    std::chrono::milliseconds pairConfirmLimit{30000};
    std::chrono::milliseconds reconnectAckLimit{8000};
    std::chrono::milliseconds pinConnectLimit{8000};
    std::chrono::milliseconds pairPubkeyLimit{10000};
    std::chrono::milliseconds pairAcceptLimit{90000};
    std::chrono::milliseconds reconnectConnectLimit{5000};
    std::chrono::milliseconds challengeLimit{8000};
    std::chrono::milliseconds retryBase{2000}; // retries after base * 2^n, n = 0..kMaxRetries-1
    PeerConnectionDurations peer;
};

// A PIN pairing's question to the person, as long as its connection lasts.
class PinQuestion
{
public:
    bool isWithdrawn() const { return m_withdrawn; }
    // Runs then, or at once when the question is already withdrawn.
    void onWithdrawn(std::function<void()> callback)
    {
        if (m_withdrawn)
            callback();
        else
            m_onWithdrawn = std::move(callback);
    }
    void withdraw()
    {
        if (std::exchange(m_withdrawn, true))
            return;
        if (std::function<void()> callback = std::exchange(m_onWithdrawn, nullptr))
            callback();
    }

private:
    bool m_withdrawn = false;
    std::function<void()> m_onWithdrawn;
};

// The one place where peer connections are made, paired, kept and routed: the listener, the
// QR, PIN and reconnection handshakes on both sides (accepting_handshakes.cpp and
// dialling_handshakes.cpp), a registry with at most one connection per device id, the routes
// that take each message to the feature owning its type, and the retry schedule that brings
// dropped peers back.
class ConnectionService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxRetries = ReconnectSchedule::kMaxRetries;
    // Incoming connections still waiting for their hello, in all and per source address. A
    // new one makes room by closing the oldest waiting one (of its address first), so that
    // unauthenticated sockets cannot pile up, and a flood of silent ones cannot keep out a
    // device that says its hello promptly.
    static constexpr int kMaxAwaitingHello = 64;
    static constexpr int kMaxAwaitingHelloPerAddress = 8;

    // Asked while a peer pairs by PIN: the comparison code and the peer's name; true accepts.
    // The question is withdrawn when the pairing's connection closes before the answer: whoever
    // asks the person then closes the question and answers false.
    using PinApproval = std::function<QCoro::Task<bool>(QString code, QString deviceName,
                                                        std::shared_ptr<PinQuestion> question)>;
    using DeviceLookup = std::function<std::optional<Device>(const QString &deviceId)>;
    using CancelSignal = std::shared_ptr<OneShot<bool>>;

    ConnectionService(const CryptoService &crypto, const DeviceIdentity &identity,
                      ConnectionServiceConfig config = {});
    ~ConnectionService() override;

    // Opens the listener once; a failure to bind is returned.
    Status start();
    quint16 listeningPort() const;

    PendingPairing registerPending(PendingPairing pairing);
    std::optional<PendingPairing> unregisterPending(const QString &sessionId);

    QStringList connectedPeerIds() const { return m_order; }
    bool isConnected(const QString &deviceId) const { return m_registry.count(deviceId) > 0; }

    QCoro::Task<bool> sendTo(QString deviceId, Json message);
    // Where a sent message ends in its connection's stream, to learn later whether it has left
    // this host (the wire has no acknowledgement of its own).
    struct SentMark
    {
        std::weak_ptr<PeerConnection> connection;
        qint64 end = 0;
        // What its connection's peer had acknowledged, still told once the connection is gone.
        std::shared_ptr<const qint64> acknowledged;
    };
    enum class Delivery { pending, leftHost, lost };
    // Like sendTo; nothing when the message could not be handed to a connection.
    QCoro::Task<std::optional<SentMark>> sendMarked(QString deviceId, Json message);
    // lost: its connection closed before the message was seen to have left.
    static Delivery deliveryOf(const SentMark &mark);
    QCoro::Task<void> broadcast(Json message);
    // To the connected peers that include says yes to.
    QCoro::Task<void> broadcast(Json message, std::function<bool(const QString &deviceId)> include);
    // Stops reading from the device's connection while the hold lives (see
    // PeerConnection::holdReading); nothing when it is not connected.
    std::shared_ptr<void> holdReading(const QString &deviceId);
    QCoro::Task<void> disconnectPeer(QString deviceId);
    QCoro::Task<void> closeAll();
    QCoro::Task<void> dispose();

    // The connecting side: a PIN pairing with a discovered device (nothing when it failed, was
    // refused, timed out or was cancelled), and a reconnection to a stored device.
    QCoro::Task<std::optional<Device>> pairWithPin(DiscoveredDevice device, CancelSignal cancel,
                                                   std::function<void(QString code)> onCode);
    QCoro::Task<bool> reconnect(Device device);
    void resetReconnectBackoff();
    // Diagnostics for tests: the failed-attempt count and whether a retry is pending.
    int failedAttempts(const QString &deviceId) const { return m_retries->failures(deviceId); }
    bool hasPendingRetry(const QString &deviceId) const { return m_retries->hasPendingRetry(deviceId); }

    // How a message reaches its feature: the feature that owns a message type routes it to its
    // handler, which gets every such message while owner lives. A message reaches a handler only
    // as an object with a string "type" and, where present, an object "payload"; malformed
    // messages and types no feature owns are dropped here. A payload member named as Base64
    // reaches the handler of a large message as the bytes it holds, decoded on the connection's
    // worker (see SealedLines::Base64Payloads), on connections made from now on; small messages
    // keep the text. The handler may take parts of the message (a chunk's data) instead of
    // copying them.
    using Handler = std::function<void(PeerMessage &message)>;
    void route(const char *type, QObject *owner, Handler handler, const char *base64Member = nullptr);
    // The routes of this owner end (a feature that stops).
    void unroute(const QObject *owner);

    DeviceLookup deviceLookup;
    // May be replaced at any time; an approval already asked for runs on with the hook it was
    // asked through.
    PinApproval onPinApproval;

Q_SIGNALS:
    // Every message as it arrives, before its route (for tools and tests that watch the link).
    void message(const tarvex::PeerMessage &message);
    void connectedPeers(const QStringList &deviceIds);
    // A connection to this device was registered: it is newly connected, or its connection
    // was replaced by a new one (a change of the list that leaves its link alone says nothing).
    void peerConnected(const QString &deviceId);
    void devicePaired(const tarvex::Device &device);
    // A reconnected device was reached at this address (the stored record is not rewritten).
    void deviceAddressSeen(const QString &deviceId, const QString &address);
    // The streams have ended (dispose).
    void disposed();

private:
    using Connection = std::shared_ptr<PeerConnection>;

    QCoro::Task<void> handleIncoming(QTcpSocket *socket);
    QCoro::Task<bool> acceptQrPairing(Connection connection, Json hello);
    QCoro::Task<bool> acceptPinPairing(Connection connection, Json hello);
    QCoro::Task<bool> acceptReconnection(Connection connection, Json hello);
    QCoro::Task<bool> runReconnect(Device device);
    QCoro::Task<std::optional<Device>> runPinPairing(Connection connection,
                                                     const DiscoveredDevice &device,
                                                     CancelSignal cancel,
                                                     std::function<void(QString)> onCode);
    QCoro::Task<QTcpSocket *> connectTo(QString address, quint16 port,
                                        std::chrono::milliseconds limit);
    void registerConnection(const QString &deviceId, Connection connection);
    bool keepsRegistered(const QString &deviceId, const PeerConnection &registered,
                         const PeerConnection &incoming) const;
    void completePairing(const Device &device, Connection connection);
    void scheduleReconnect(const QString &deviceId);
    Json selfPayload() const;
    Connection makeConnection(QTcpSocket *socket, bool accepting, std::optional<SessionKey> key,
                              bool expectPlainReply);

    const CryptoService &m_crypto;
    const DeviceIdentity &m_identity;
    ConnectionServiceConfig m_config;
    // Replaced, never changed, so connections' workers can read theirs without a lock.
    std::shared_ptr<const PeerConnection::Base64Payloads> m_base64Payloads;
    struct Route
    {
        QPointer<QObject> owner;
        Handler handler;
    };
    std::map<std::string, Route, std::less<>> m_routes;
    void dispatch(const QString &deviceId, Json &&data);
    QTcpServer *m_server = nullptr;
    std::map<QString, Connection> m_registry;
    std::map<QString, QElapsedTimer> m_registeredAt;
    QStringList m_order; // registry order
    QMap<QString, PendingPairing> m_pending;
    ReconnectSchedule *m_retries;
    QSet<QString> m_inProgress;
    struct AwaitingHello
    {
        std::weak_ptr<PeerConnection> connection;
        QHostAddress address;
        bool evicted = false; // closed to make room; its wait is ending
    };
    // Oldest first.
    std::list<AwaitingHello> m_awaitingHello;
    bool m_pinApprovalOpen = false; // a PIN pairing waits for the person's answer
    void makeRoomForHello(const QHostAddress &from);
    static constexpr int kAcceptsPerTurn = 8;
    bool m_acceptScheduled = false;
    void acceptSome();
    bool m_disposed = false;
};

// Waits at most limit for the first message of the given type on the connection. Nothing when
// the time runs out, the connection ends or cancel completes first. Handshake messages before it are dropped
// from the connection's held messages.
QCoro::Task<std::optional<Json>> waitForMessage(std::shared_ptr<PeerConnection> connection,
                                                QString type, std::chrono::milliseconds limit,
                                                std::shared_ptr<OneShot<bool>> cancel);

} // namespace tarvex
