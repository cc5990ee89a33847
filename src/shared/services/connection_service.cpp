#include "connection_service.h"

#include "device_identity.h"
#include "platform/platform_word.h"
#include "shared/models/wire_types.h"
#include "util/base64.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/rand.h>

Q_LOGGING_CATEGORY(lcConnections, "tarvex.connections")

namespace tarvex {

namespace {

constexpr int kNonceBytes = 16;

QString modeOf(const Json &hello)
{
    return jsonString(hello, "mode").value_or(QStringLiteral("pair"));
}

QString newNonce()
{
    QByteArray bytes(kNonceBytes, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), kNonceBytes);
    return QString::fromLatin1(base64::encodeUrlSafe(bytes));
}

QCoro::Task<void> closeGracefully(std::shared_ptr<PeerConnection> connection)
{
    co_await connection->close();
}

} // namespace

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

ConnectionService::ConnectionService(const CryptoService &crypto, const DeviceIdentity &identity,
                                     ConnectionServiceConfig config)
    : m_crypto(crypto), m_identity(identity), m_config(config)
{
}

ConnectionService::~ConnectionService()
{
    resetReconnectBackoff();
}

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
                                  {std::move(key), expectPlainReply, m_config.peer, m_preparers});
}

void ConnectionService::route(const char *type, QObject *owner, Handler handler,
                              PeerConnection::Preparer preparer)
{
    m_routes[type] = Route{owner, std::move(handler)};
    if (!preparer)
        return;
    auto preparers = m_preparers ? std::make_shared<PeerConnection::Preparers>(*m_preparers)
                                 : std::make_shared<PeerConnection::Preparers>();
    (*preparers)[QLatin1String(type)] = std::move(preparer);
    m_preparers = std::move(preparers);
}

void ConnectionService::unroute(const QObject *owner)
{
    std::erase_if(m_routes, [owner](const auto &entry) { return entry.second.owner == owner; });
}

void ConnectionService::dispatch(const QString &deviceId, Json &&data)
{
    const PeerMessage message{deviceId, std::move(data)};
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

// ---- accepting side ------------------------------------------------------------------------

QCoro::Task<void> ConnectionService::handleIncoming(QTcpSocket *socket)
{
    QPointer<ConnectionService> self(this);
    const QHostAddress from = socket->peerAddress();
    makeRoomForHello(from);
    Connection connection = makeConnection(socket, true, std::nullopt, false);
    const auto waiting = m_awaitingHello.insert(m_awaitingHello.end(), AwaitingHello{connection, from});
    const std::optional<Result<Json>> hello =
        co_await withTimeout(connection->hello().wait(), m_config.helloLimit);
    if (!self)
        co_return;
    m_awaitingHello.erase(waiting);
    bool registered = false;
    if (hello && hello->ok() && jsonString(hello->value(), "deviceId")
        && (!hello->value().contains("mode") || jsonString(hello->value(), "mode"))) {
        const QString mode = modeOf(hello->value());
        if (mode == QLatin1String("pair"))
            registered = co_await acceptQrPairing(connection, hello->value());
        else if (mode == QLatin1String("pair-pin"))
            registered = co_await acceptPinPairing(connection, hello->value());
        else
            registered = co_await acceptReconnection(connection, hello->value());
    }
    if (!registered)
        co_await connection->close();
}

void ConnectionService::makeRoomForHello(const QHostAddress &from)
{
    int total = 0;
    int fromThere = 0;
    for (const AwaitingHello &waiting : m_awaitingHello) {
        if (waiting.evicted)
            continue;
        ++total;
        fromThere += waiting.address.isEqual(from);
    }
    const bool sameAddress = fromThere >= kMaxAwaitingHelloPerAddress;
    if (!sameAddress && total < kMaxAwaitingHello)
        return;
    // The oldest that has sent nothing yet goes, else the oldest: a device whose hello is on its
    // way is not pushed out by a burst of connections that say nothing.
    auto leaving = m_awaitingHello.end();
    for (auto it = m_awaitingHello.begin(); it != m_awaitingHello.end(); ++it) {
        if (it->evicted || (sameAddress && !it->address.isEqual(from)))
            continue;
        const Connection connection = it->connection.lock();
        if (leaving == m_awaitingHello.end())
            leaving = it;
        if (!connection || !connection->hasHeardFromPeer()) {
            leaving = it;
            break;
        }
    }
    if (leaving == m_awaitingHello.end())
        return;
    // Its wait ends when it closes, and that waiting coroutine takes the entry off the list.
    leaving->evicted = true;
    if (const Connection connection = leaving->connection.lock())
        connection->abort();
}

QCoro::Task<bool> ConnectionService::acceptQrPairing(Connection connection, Json hello)
{
    QPointer<ConnectionService> self(this);
    const std::optional<QString> sessionId = jsonString(hello, "sessionId");
    if (!sessionId || !m_pending.contains(*sessionId))
        co_return false;
    const PendingPairing pending = m_pending.value(*sessionId);
    Result<SessionKey> key = SessionKey::fromText(pending.sessionKey);
    if (!key)
        co_return false;
    connection->setSessionKey(key.value());
    const Device device{*jsonString(hello, "deviceId"),
                        jsonString(hello, "deviceName").value_or(QStringLiteral("Unknown")),
                        jsonString(hello, "platform").value_or(QStringLiteral("unknown")),
                        connection->remoteAddress(),
                        wire::kPeerPort,
                        pending.sessionKey,
                        QDateTime::currentDateTime()};
    co_await connection->sendMessage(peerMessage(wire::kPairAccept, selfPayload()));
    if (!self || connection->isClosed())
        co_return false;
    m_pending.remove(*sessionId); // a QR code pairs one device only
    completePairing(device, connection);
    co_return true;
}

QCoro::Task<bool> ConnectionService::acceptPinPairing(Connection connection, Json hello)
{
    QPointer<ConnectionService> self(this);
    const std::optional<QString> peerKey = jsonString(hello, "publicKey");
    // One question at a time: a stream of PIN hellos cannot open prompt after prompt.
    if (!peerKey || m_pinApprovalOpen)
        co_return false;
    const X25519KeyPair pair = m_crypto.generateEphemeralKeyPair();
    const QString ownKey = m_crypto.publicKeyBase64(pair);
    Result<QByteArray> secret = m_crypto.sharedSecretBytes(pair, *peerKey);
    if (!secret)
        co_return false;
    const QString sessionKey = m_crypto.deriveSessionKey(secret.value());
    const QString code = m_crypto.deriveSasCode(secret.value(), *peerKey, ownKey);
    Result<SessionKey> key = SessionKey::fromText(sessionKey);
    if (!key)
        co_return false;

    Json reply = Json::object();
    reply["type"] = wire::kPairPubkey;
    reply["publicKey"] = jsonText(ownKey);
    reply.update(selfPayload());
    connection->sendPlain(reply);
    // The key is the connection's only once the person approved: until then nobody has vouched
    // for the peer, and it may make this side hold only what the handshake needs.
    const QString name = jsonString(hello, "deviceName").value_or(QStringLiteral("Unknown"));
    // A copy: the hook may be replaced while the user decides, and the call in progress
    // needs the callable it started from to stay alive until it ends.
    const PinApproval approval = onPinApproval;
    auto question = std::make_shared<PinQuestion>();
    QObject watch; // the question lasts as long as its connection, and this wait
    connect(connection.get(), &PeerConnection::messagesEnded, &watch, [question] { question->withdraw(); });
    if (connection->isClosed())
        question->withdraw();
    m_pinApprovalOpen = true;
    const bool approved = approval ? co_await approval(code, name, question) : false;
    if (!self)
        co_return false;
    m_pinApprovalOpen = false;
    if (!approved || connection->isClosed())
        co_return false;
    connection->setSessionKey(key.value());
    const Device device{*jsonString(hello, "deviceId"),
                        name,
                        jsonString(hello, "platform").value_or(QStringLiteral("unknown")),
                        connection->remoteAddress(),
                        wire::kPeerPort,
                        sessionKey,
                        QDateTime::currentDateTime()};
    co_await connection->sendMessage(peerMessage(wire::kPairAccept, selfPayload()));
    if (!self || connection->isClosed())
        co_return false;
    const std::optional<Json> confirm =
        co_await waitForMessage(connection, QLatin1String(wire::kPairConfirm), m_config.pairConfirmLimit, nullptr);
    if (!self || !confirm)
        co_return false;
    completePairing(device, connection);
    co_return true;
}

QCoro::Task<bool> ConnectionService::acceptReconnection(Connection connection, Json hello)
{
    QPointer<ConnectionService> self(this);
    const QString deviceId = *jsonString(hello, "deviceId");
    const std::optional<Device> stored = deviceLookup ? deviceLookup(deviceId) : std::nullopt;
    if (!stored)
        co_return false;
    Result<SessionKey> key = SessionKey::fromText(stored->sessionKey);
    if (!key)
        co_return false;
    connection->setSessionKey(key.value());
    const QString nonce = newNonce();
    Json payload = Json::object();
    payload["nonce"] = jsonText(nonce);
    co_await connection->sendMessage(peerMessage(wire::kReconnectChallenge, payload));
    if (!self || connection->isClosed())
        co_return false;
    const std::optional<Json> ack = co_await waitForMessage(
        connection, QLatin1String(wire::kReconnectAck), m_config.reconnectAckLimit, nullptr);
    if (!self || !ack)
        co_return false;
    const Json *ackPayload = jsonObject(*ack, "payload");
    if (!ackPayload || jsonString(*ackPayload, "nonce") != nonce)
        co_return false;
    if (!m_disposed)
        Q_EMIT deviceAddressSeen(deviceId, connection->remoteAddress());
    registerConnection(deviceId, connection);
    co_return true;
}

// ---- registry ------------------------------------------------------------------------------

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
    if (QTimer *retry = m_retryTimers.count(deviceId) ? m_retryTimers[deviceId].release() : nullptr) {
        retry->stop();
        retry->deleteLater();
    }
    m_retryTimers.erase(deviceId);
    m_failures.remove(deviceId);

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
    co_return SentMark{connection, connection->bytesWritten()};
}

ConnectionService::Delivery ConnectionService::deliveryOf(const SentMark &mark)
{
    const Connection connection = mark.connection.lock();
    if (!connection || connection->isClosed())
        return Delivery::lost;
    return connection->hasLeftHost(mark.end) ? Delivery::leftHost : Delivery::pending;
}

QCoro::Task<void> ConnectionService::broadcast(Json message)
{
    std::vector<Connection> targets;
    for (const QString &id : std::as_const(m_order))
        targets.push_back(m_registry.at(id));
    for (const Connection &connection : targets)
        co_await connection->sendMessage(message);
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

// ---- connecting side -----------------------------------------------------------------------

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

void ConnectionService::scheduleReconnect(const QString &deviceId)
{
    if (m_disposed)
        return;
    const int failures = m_failures.value(deviceId, 0);
    if (failures >= kMaxRetries) {
        m_failures.remove(deviceId); // given up until something calls reconnect again
        return;
    }
    m_failures.insert(deviceId, failures + 1);
    if (auto it = m_retryTimers.find(deviceId); it != m_retryTimers.end()) {
        QTimer *old = it->second.release();
        old->stop();
        old->deleteLater();
    }
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, deviceId] {
        if (auto it = m_retryTimers.find(deviceId); it != m_retryTimers.end()) {
            it->second.release()->deleteLater(); // not deleted inside its own signal
            m_retryTimers.erase(it);
        }
        if (isConnected(deviceId) || !deviceLookup)
            return;
        if (std::optional<Device> device = deviceLookup(deviceId))
            launch(reconnect(*device));
    });
    timer->start(m_config.retryBase * (1 << failures));
    m_retryTimers[deviceId] = std::move(timer);
}

void ConnectionService::resetReconnectBackoff()
{
    for (auto &[id, timer] : m_retryTimers) {
        QTimer *released = timer.release();
        released->stop();
        released->deleteLater();
    }
    m_retryTimers.clear();
    m_failures.clear();
}

} // namespace tarvex
