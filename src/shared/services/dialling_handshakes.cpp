#include "connection_service.h"

#include "shared/models/wire_types.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

// The connecting side's handshakes: a PIN pairing with a discovered device, and a paired
// device's reconnection.

namespace tarvex {

QCoro::Task<std::optional<Json>> waitForMessage(std::shared_ptr<PeerConnection> connection,
                                                QString type, std::chrono::milliseconds limit,
                                                std::shared_ptr<OneShot<bool>> cancel)
{
    if (std::optional<Json> held = connection->takeHeld(type))
        co_return held;
    if (connection->isClosed() || (cancel && cancel->isCompleted()))
        co_return std::nullopt;
    auto shot = std::make_shared<OneShot<std::optional<Json>>>();
    QObject context; // every connection below ends with this wait
    PeerConnection *raw = connection.get();
    const QString wanted = type; // lambdas here capture locals only, never parameters (g++ 12)
    QObject::connect(raw, &PeerConnection::message, &context, [shot, wanted, raw](const Json &m) {
        if (!shot->isCompleted() && jsonString(m, "type") == wanted) {
            raw->dropHeld();
            shot->complete(m);
        }
    });
    QObject::connect(raw, &PeerConnection::messagesEnded, &context,
                     [shot] { shot->complete(std::nullopt); });
    const std::shared_ptr<OneShot<bool>> cancelSignal = cancel;
    if (cancelSignal)
        QObject::connect(cancelSignal->notifier(), &OneShotSignal::completed, &context,
                         [shot] { shot->complete(std::nullopt); });
    const std::unique_ptr<QTimer> deadline = expireAfter(shot, limit, std::optional<Json>());
    co_return co_await shot->wait();
}

QCoro::Task<QTcpSocket *> ConnectionService::connectTo(QString address, quint16 port,
                                                       std::chrono::milliseconds limit)
{
    auto *socket = new QTcpSocket();
    auto outcome = std::make_shared<OneShot<bool>>();
    QObject context; // the connections below end with this wait
    connect(socket, &QTcpSocket::connected, &context, [outcome] { outcome->complete(true); });
    connect(socket, &QTcpSocket::errorOccurred, &context, [outcome] { outcome->complete(false); });
    const std::unique_ptr<QTimer> deadline = expireAfter(outcome, limit, false);
    socket->connectToHost(address, port);
    const bool connected = co_await outcome->wait();
    if (!connected) {
        socket->abort();
        socket->deleteLater();
        co_return nullptr;
    }
    co_return socket;
}

QCoro::Task<std::optional<Device>> ConnectionService::pairWithPin(
    DiscoveredDevice device, CancelSignal cancel, std::function<void(QString code)> onCode)
{
    QPointer<ConnectionService> self(this);
    QTcpSocket *socket = co_await connectTo(device.address, m_config.peerPort, m_config.pinConnectLimit);
    if (!self || !socket) {
        delete socket;
        co_return std::nullopt;
    }
    Connection connection = makeConnection(socket, false, std::nullopt, true);
    std::optional<Device> paired = co_await runPinPairing(connection, device, cancel, onCode);
    if (!paired && self)
        connection->abort();
    co_return paired;
}

QCoro::Task<std::optional<Device>> ConnectionService::runPinPairing(
    Connection connection, const DiscoveredDevice &device, CancelSignal cancel,
    std::function<void(QString)> onCode)
{
    QPointer<ConnectionService> self(this);
    const X25519KeyPair pair = m_crypto.generateEphemeralKeyPair();
    const QString ownKey = m_crypto.publicKeyBase64(pair);
    Json hello = Json::object();
    hello["type"] = wire::kHello;
    hello.update(selfPayload());
    hello["mode"] = "pair-pin";
    hello["publicKey"] = jsonText(ownKey);
    connection->sendPlain(hello);

    const std::optional<Result<Json>> reply =
        co_await withTimeout(connection->plainReply().wait(), m_config.pairPubkeyLimit);
    if (!self || !reply || !reply->ok())
        co_return std::nullopt;
    const std::optional<QString> peerKey = jsonString(reply->value(), "publicKey");
    Result<QByteArray> secret = peerKey ? m_crypto.sharedSecretBytes(pair, *peerKey)
                                        : Result<QByteArray>::failure(QString());
    if (!secret)
        co_return std::nullopt;
    const QString sessionKey = m_crypto.deriveSessionKey(secret.value());
    Result<SessionKey> key = SessionKey::fromText(sessionKey);
    if (!key)
        co_return std::nullopt;
    connection->setSessionKey(key.value());
    if (onCode)
        onCode(m_crypto.deriveSasCode(secret.value(), ownKey, *peerKey));

    const std::optional<Json> accept = co_await waitForMessage(
        connection, QLatin1String(wire::kPairAccept), m_config.pairAcceptLimit, cancel);
    if (!self)
        co_return std::nullopt;
    if (!accept) {
        co_await connection->close(); // sealed DISCONNECT, unless the peer already closed
        co_return std::nullopt;
    }
    const Json *payload = jsonObject(*accept, "payload");
    if (!payload)
        co_return std::nullopt;
    const Device paired{device.deviceId,
                        jsonString(*payload, "deviceName").value_or(device.deviceName),
                        jsonString(*payload, "platform").value_or(device.platform),
                        device.address,
                        wire::kPeerPort,
                        sessionKey,
                        QDateTime::currentDateTime()};
    Json confirm = Json::object();
    confirm["confirmed"] = true;
    co_await connection->sendMessage(peerMessage(wire::kPairConfirm, confirm));
    if (!self || connection->isClosed())
        co_return std::nullopt;
    completePairing(paired, connection);
    co_return std::optional<Device>(paired);
}

QCoro::Task<bool> ConnectionService::reconnect(Device device)
{
    if (isConnected(device.deviceId))
        co_return true;
    if (m_inProgress.contains(device.deviceId))
        co_return false;
    QPointer<ConnectionService> self(this);
    const QString deviceId = device.deviceId;
    m_inProgress.insert(deviceId);
    const bool connected = co_await runReconnect(std::move(device));
    if (!self)
        co_return false;
    if (!connected)
        scheduleReconnect(deviceId);
    m_inProgress.remove(deviceId);
    co_return connected;
}

QCoro::Task<bool> ConnectionService::runReconnect(Device device)
{
    QPointer<ConnectionService> self(this);
    Result<SessionKey> key = SessionKey::fromText(device.sessionKey);
    if (!key)
        co_return false;
    QTcpSocket *socket = co_await connectTo(device.address, quint16(device.port),
                                            m_config.reconnectConnectLimit);
    if (!self || !socket) {
        delete socket;
        co_return false;
    }
    Connection connection = makeConnection(socket, false, key.value(), false);
    Json hello = Json::object();
    hello["type"] = wire::kHello;
    hello.update(selfPayload());
    hello["mode"] = "reconnect";
    connection->sendPlain(hello);

    const std::optional<Json> challenge = co_await waitForMessage(
        connection, QLatin1String(wire::kReconnectChallenge), m_config.challengeLimit, nullptr);
    const Json *payload = challenge ? jsonObject(*challenge, "payload") : nullptr;
    if (!self || !payload) {
        connection->abort();
        co_return false;
    }
    Json ack = Json::object();
    ack["nonce"] = payload->contains("nonce") ? payload->at("nonce") : Json();
    co_await connection->sendMessage(peerMessage(wire::kReconnectAck, ack));
    if (!self || connection->isClosed()) {
        connection->abort();
        co_return false;
    }
    registerConnection(device.deviceId, connection);
    co_return true;
}

} // namespace tarvex
