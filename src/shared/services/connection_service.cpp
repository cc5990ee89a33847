#include "connection_service.h"

#include "device_identity.h"
#include "platform/platform_word.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

// Off below info unless asked for ("tarvex.connections.debug=true"): a peer of a newer version
// may send many messages of a type this one does not know, each dropped with a debug line.
Q_LOGGING_CATEGORY(lcConnections, "tarvex.connections", QtInfoMsg)

namespace tarvex {

namespace {

QCoro::Task<void> closeGracefully(std::shared_ptr<PeerConnection> connection)
{
    co_await connection->close();
}

QCoro::Task<void> sendOn(std::shared_ptr<PeerConnection> connection, Json message)
{
    co_await connection->sendMessage(std::move(message));
}

} // namespace

ConnectionService::ConnectionService(const CryptoService &crypto, const DeviceIdentity &identity,
                                     ConnectionServiceConfig config)
    : m_crypto(crypto), m_identity(identity), m_config(config),
      m_retries(new ReconnectSchedule(config.retryBase, this))
{
    m_retries->onDue = [this](const QString &deviceId) {
        if (isConnected(deviceId) || !deviceLookup)
            return;
        if (std::optional<Device> device = deviceLookup(deviceId))
            launch(reconnect(*device));
    };
}

ConnectionService::~ConnectionService() = default;

Status ConnectionService::start()
{
    if (m_server)
        return Status::success();
    auto *server = new QTcpServer(this);
    if (!server->listen(m_config.listenAddress, m_config.listenPort)) {
        const QString error = server->errorString();
        delete server;
        return Status::failure(error);
    }
    m_server = server;
    connect(server, &QTcpServer::newConnection, this, [this] {
        if (!m_acceptScheduled)
            acceptSome();
    });
    return Status::success();
}

// A few connections per turn of the event loop, so that the hellos of those just taken are read
// before a burst of newer connections can push them out of the table of waiting ones.
void ConnectionService::acceptSome()
{
    m_acceptScheduled = false;
    for (int taken = 0; m_server && m_server->hasPendingConnections(); ++taken) {
        if (taken == kAcceptsPerTurn) {
            m_acceptScheduled = true;
            QTimer::singleShot(0, this, &ConnectionService::acceptSome);
            return;
        }
        launch(handleIncoming(m_server->nextPendingConnection()));
    }
}

quint16 ConnectionService::listeningPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

PendingPairing ConnectionService::registerPending(PendingPairing pairing)
{
    m_pending.insert(pairing.sessionId, pairing);
    return pairing;
}

std::optional<PendingPairing> ConnectionService::unregisterPending(const QString &sessionId)
{
    if (!m_pending.contains(sessionId))
        return std::nullopt;
    return m_pending.take(sessionId);
}

Json ConnectionService::selfPayload() const
{
    Json payload = Json::object();
    payload["deviceId"] = jsonText(m_identity.deviceId());
    payload["deviceName"] = jsonText(m_identity.deviceName());
    payload["platform"] = platform::kPlatformWord;
    return payload;
}

ConnectionService::Connection ConnectionService::makeConnection(QTcpSocket *socket, bool accepting,
                                                                std::optional<SessionKey> key,
                                                                bool expectPlainReply)
{
    return PeerConnection::create(socket, m_crypto, accepting,
                                  {std::move(key), expectPlainReply, m_config.peer, m_base64Payloads});
}

void ConnectionService::route(const char *type, QObject *owner, Handler handler, const char *base64Member)
{
    m_routes[type] = Route{owner, std::move(handler)};
    if (!base64Member)
        return;
    // Copied, not changed: connections made before keep the table they were given.
    auto payloads = m_base64Payloads ? std::make_shared<PeerConnection::Base64Payloads>(*m_base64Payloads)
                                     : std::make_shared<PeerConnection::Base64Payloads>();
    (*payloads)[type] = base64Member;
    m_base64Payloads = std::move(payloads);
}

void ConnectionService::unroute(const QObject *owner)
{
    std::erase_if(m_routes, [owner](const auto &entry) { return entry.second.owner == owner; });
}

void ConnectionService::dispatch(const QString &deviceId, Json &&data)
{
    PeerMessage message{deviceId, std::move(data)};
    Q_EMIT this->message(message);
    const Json &body = message.data;
    if (!body.is_object())
        return;
    const auto type = body.find("type");
    const auto payload = body.find("payload");
    if (type == body.end() || !type->is_string() || (payload != body.end() && !payload->is_object())) {
        qCDebug(lcConnections) << "dropped a malformed message from" << deviceId;
        return;
    }
    const auto route = m_routes.find(type->get_ref<const std::string &>());
    if (route == m_routes.end() || !route->second.owner) {
        qCDebug(lcConnections) << "dropped a message of a type nobody handles:"
                               << QString::fromStdString(type->get_ref<const std::string &>());
        return;
    }
    route->second.handler(message);
}

// The common end of a pairing on either side: the device is published, then registered.
void ConnectionService::completePairing(const Device &device, Connection connection)
{
    if (!m_disposed)
        Q_EMIT devicePaired(device);
    registerConnection(device.deviceId, std::move(connection));
}

// Both devices dialled each other at about the same time (both retry after a shared outage).
// Were each to keep its own newer connection, each would close the one the other kept, both
// would end with none and retry in step again. So when a connection from the other direction
// completes while the registered one is still young enough to be the other half of such a
// crossing, both sides keep the connection dialled by the smaller device id.
bool ConnectionService::keepsRegistered(const QString &deviceId, const PeerConnection &registered,
                                        const PeerConnection &incoming) const
{
    const auto since = m_registeredAt.find(deviceId);
    if (registered.isClosed() || registered.isAcceptingSide() == incoming.isAcceptingSide()
        || since == m_registeredAt.end()
        || std::chrono::milliseconds(since->second.elapsed())
               > m_config.reconnectConnectLimit + m_config.reconnectAckLimit)
        return false;
    const QString self = m_identity.deviceId();
    const QString &registeredDialler = registered.isAcceptingSide() ? deviceId : self;
    const QString &incomingDialler = incoming.isAcceptingSide() ? deviceId : self;
    return registeredDialler < incomingDialler;
}

void ConnectionService::registerConnection(const QString &deviceId, Connection connection)
{
    m_retries->connected(deviceId);

    const auto existing = m_registry.find(deviceId);
    if (existing != m_registry.end() && existing->second != connection
        && keepsRegistered(deviceId, *existing->second, *connection)) {
        launch(closeGracefully(std::move(connection)));
        return;
    }
    if (existing != m_registry.end() && existing->second != connection)
        launch(closeGracefully(existing->second)); // its onClose finds itself replaced
    m_registry[deviceId] = connection;
    m_registeredAt[deviceId].start();
    if (!m_order.contains(deviceId))
        m_order.append(deviceId);
    connection->startHeartbeat();
    PeerConnection *raw = connection.get();
    QPointer<ConnectionService> self(this);
    connection->deliver = [self, deviceId](Json &&m) {
        if (self && !self->m_disposed)
            self->dispatch(deviceId, std::move(m));
    };
    connection->onClose = [self, deviceId, raw] {
        if (!self)
            return;
        const auto it = self->m_registry.find(deviceId);
        if (it == self->m_registry.end() || it->second.get() != raw)
            return;
        self->m_registry.erase(it);
        self->m_order.removeAll(deviceId);
        if (!self->m_disposed)
            Q_EMIT self->connectedPeers(self->m_order);
        self->scheduleReconnect(deviceId);
    };
    if (!m_disposed) {
        Q_EMIT peerConnected(deviceId);
        Q_EMIT connectedPeers(m_order);
    }
    // Messages that arrived between the last handshake message and now are delivered too.
    connection->releaseHeld();
}

std::shared_ptr<void> ConnectionService::holdReading(const QString &deviceId)
{
    const auto it = m_registry.find(deviceId);
    return it == m_registry.end() ? nullptr : it->second->holdReading();
}

QCoro::Task<bool> ConnectionService::sendTo(QString deviceId, Json message)
{
    const auto it = m_registry.find(deviceId);
    if (it == m_registry.end() || it->second->isClosed())
        co_return false;
    Connection connection = it->second;
    co_await connection->sendMessage(std::move(message));
    co_return !connection->isClosed();
}

QCoro::Task<std::optional<ConnectionService::SentMark>> ConnectionService::sendMarked(QString deviceId,
                                                                                    Json message)
{
    const auto it = m_registry.find(deviceId);
    if (it == m_registry.end() || it->second->isClosed())
        co_return std::nullopt;
    Connection connection = it->second;
    co_await connection->sendMessage(std::move(message));
    if (connection->isClosed())
        co_return std::nullopt;
    // The line is written by now (after lines the worker held, if any).
    co_return SentMark{connection, connection->bytesWritten(), connection->acknowledged()};
}

ConnectionService::Delivery ConnectionService::deliveryOf(const SentMark &mark)
{
    if (const Connection connection = mark.connection.lock(); connection && !connection->isClosed())
        return connection->hasLeftHost(mark.end) ? Delivery::leftHost : Delivery::pending;
    return mark.acknowledged && *mark.acknowledged >= mark.end ? Delivery::leftHost : Delivery::lost;
}

// Every peer's line is sealed and sent at once: a peer that reads slowly holds up its own
// copy only, not the others'.
QCoro::Task<void> ConnectionService::broadcast(Json message)
{
    return broadcast(std::move(message), {});
}

QCoro::Task<void> ConnectionService::broadcast(Json message, std::function<bool(const QString &deviceId)> include)
{
    std::vector<QCoro::Task<void>> sending;
    for (const QString &id : std::as_const(m_order))
        if (!include || include(id))
            sending.push_back(sendOn(m_registry.at(id), message));
    for (auto &task : sending)
        co_await std::move(task);
}

QCoro::Task<void> ConnectionService::disconnectPeer(QString deviceId)
{
    QPointer<ConnectionService> self(this);
    const auto it = m_registry.find(deviceId);
    if (it != m_registry.end()) {
        Connection connection = it->second;
        co_await connection->close();
        if (!self)
            co_return;
    }
    m_registry.erase(deviceId);
    m_order.removeAll(deviceId);
    if (!m_disposed)
        Q_EMIT connectedPeers(m_order);
}

QCoro::Task<void> ConnectionService::closeAll()
{
    QPointer<ConnectionService> self(this);
    std::vector<QCoro::Task<void>> closing;
    for (const auto &[id, connection] : m_registry)
        closing.push_back(closeGracefully(connection)); // all start at once
    for (auto &task : closing)
        co_await std::move(task);
    if (!self)
        co_return;
    m_registry.clear();
    m_order.clear();
    if (!m_disposed)
        Q_EMIT connectedPeers(m_order);
}

QCoro::Task<void> ConnectionService::dispose()
{
    resetReconnectBackoff();
    if (!m_disposed) {
        m_disposed = true;
        Q_EMIT disposed();
    }
    co_return;
}

void ConnectionService::scheduleReconnect(const QString &deviceId)
{
    if (!m_disposed)
        m_retries->failed(deviceId);
}

void ConnectionService::resetReconnectBackoff()
{
    m_retries->reset();
}

} // namespace tarvex
