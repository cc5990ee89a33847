#include "connection_service.h"

#include "shared/models/wire_types.h"
#include "util/base64.h"

#include <QPointer>
#include <QTcpSocket>

#include <openssl/rand.h>

// The accepting side's handshakes: a connection waits for its hello, which says whether it
// pairs by QR code, pairs by PIN or comes back as a paired device.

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

} // namespace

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

} // namespace tarvex
