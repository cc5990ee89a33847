/*
 * Carries JSON messages over one socket, from the plain handshake lines to the sealed ones that
 * follow. Incoming lines reach handleLine(), which takes them as hello or plain reply, passes them
 * on for opening, or keeps them until setSessionKey(); opened messages come back through
 * dispatch(), which handles control types itself and passes on the rest. Outgoing messages are
 * sealed and then written to the channel. Errors, the peer's goodbye and a local close() meet in
 * handleClose(), which sets m_closed for code that resumes later.
 */
#include "peer_connection.h"

#include "shared/models/wire_types.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTcpSocket>

Q_LOGGING_CATEGORY(lcPeer, "tarvex.peer")

namespace tarvex {

namespace {

const QString kInvalidHello = QStringLiteral("invalid hello");
const QString kInvalidReply = QStringLiteral("invalid reply");
const QString kClosed = QStringLiteral("connection closed");

// A plain line, with malformed UTF-8 replaced rather than failing the parse.
std::optional<Json> parsePlain(QByteArrayView line)
{
    return parseJsonObject(QString::fromUtf8(line).toUtf8());
}

} // namespace

Json peerMessage(const char *type, Json payload)
{
    Json message = Json::object();
    message["type"] = type;
    message["payload"] = std::move(payload);
    return message;
}

// The last reference may be dropped from inside one of the connection's own callbacks, so the
// deleter leaves destruction to the event loop instead of deleting an object whose method is still
// running.
std::shared_ptr<PeerConnection> PeerConnection::create(QTcpSocket *socket,
                                                       const CryptoService &crypto,
                                                       bool acceptingSide, Options options)
{
    return std::shared_ptr<PeerConnection>(
        new PeerConnection(socket, crypto, acceptingSide, std::move(options)),
        [](PeerConnection *connection) { connection->deleteLater(); });
}

PeerConnection::PeerConnection(QTcpSocket *socket, const CryptoService &crypto,
                               bool acceptingSide, Options options)
    : m_acceptingSide(acceptingSide), m_expectPlainReply(options.expectPlainReply),
      m_durations(options.durations),
      m_channel(new LineChannel(socket, options.sessionKey ? kMaxBufferedChars : kMaxHandshakeChars,
                                options.sessionKey ? kKeyedReadBuffer : kMaxHandshakeChars, this)),
      m_sealed(new SealedLines(crypto, std::move(options.base64Payloads), this))
{
    if (options.sessionKey)
        m_sealed->setKey(std::move(*options.sessionKey));
    m_channel->onLine = [this](QByteArray &line) { handleLine(line); };
    m_sealed->onMessage = [this](Json &&message) { dispatch(std::move(message)); };
    m_sealed->onWorkerLineDone = [this] { onWorkerLineDone(); };
    connect(m_channel, &LineChannel::writeProgress, this, &PeerConnection::writeProgress);
    connect(m_channel, &LineChannel::closed, this, &PeerConnection::handleClose);
    connect(m_channel, &LineChannel::inputEnded, this, [this] {
        m_inputEnded = true;
        closeIfInputDone();
    });
    connect(&m_heartbeat, &QTimer::timeout, this, &PeerConnection::onHeartbeatTick);
}

PeerConnection::~PeerConnection() = default;

// The order of the tests is the order of the handshake: on an accepting side that also expects a
// plain reply, line one is the hello, line two the reply, and line three the first sealed one.
// Each flag stays set after an invalid line, so no later line is tried in its place.
void PeerConnection::handleLine(QByteArray &line)
{
    if (m_acceptingSide && !m_helloTaken) {
        m_helloTaken = true;
        std::optional<Json> hello = parsePlain(line);
        m_hello.complete(hello ? Result<Json>(std::move(*hello)) : Result<Json>::failure(kInvalidHello));
        return;
    }
    if (m_expectPlainReply && !m_plainReplyTaken) {
        m_plainReplyTaken = true;
        std::optional<Json> reply = parsePlain(line);
        m_plainReply.complete(reply ? Result<Json>(std::move(*reply)) : Result<Json>::failure(kInvalidReply));
        return;
    }
    if (m_sealed->hasKey()) {
        m_sealed->open(line);
        if (m_sealed->openingBytes() >= kMaxOpening)
            m_channel->pauseReading(); // resumed as the worker's lines are delivered
    } else if (m_keylessBytes + line.size() <= kMaxHandshakeChars) {
        m_keylessBytes += line.size();
        m_keyless.push_back(std::move(line));
    }
}

void PeerConnection::setSessionKey(SessionKey key)
{
    m_sealed->setKey(std::move(key));
    m_channel->setLimits(kMaxBufferedChars, kKeyedReadBuffer); // authenticated: room for whole chunks
    // Moved to a local first, since opening a line can run callbacks that reach this object again;
    // one of them may also close it, hence the check in the loop.
    std::vector<QByteArray> waiting = std::move(m_keyless);
    m_keyless.clear();
    m_keylessBytes = 0;
    for (QByteArray &line : waiting) {
        if (m_closed)
            return;
        m_sealed->open(line);
    }
}

void PeerConnection::onWorkerLineDone()
{
    if (m_closed)
        return;
    resumeReadingIfFree();
    closeIfInputDone();
}

// Reading stops at kMaxOpening and goes on only below half of it, so it does not flip with every
// line: for a limit of 100, it pauses at 100 and resumes at 49. A hold keeps it paused whatever
// the amount.
void PeerConnection::resumeReadingIfFree()
{
    if (!m_closed && m_readHolds == 0 && m_channel->isReadingPaused()
        && m_sealed->openingBytes() < kMaxOpening / 2)
        m_channel->resumeReading();
}

std::shared_ptr<void> PeerConnection::holdReading()
{
    ++m_readHolds;
    m_channel->pauseReading();
    const QPointer<PeerConnection> self(this);
    // A shared pointer to null still runs its deleter, so this is a pure token: with two holds
    // out, the first release leaves one and returns, the second schedules the resumption. The
    // QPointer covers a token that outlives the connection.
    return std::shared_ptr<void>(nullptr, [self](void *) {
        if (!self || --self->m_readHolds > 0)
            return;
        // Not from inside the holder's own work: what is read now is handled in its own turn.
        QMetaObject::invokeMethod(
            self.data(), [self] { if (self) self->resumeReadingIfFree(); }, Qt::QueuedConnection);
    });
}

bool PeerConnection::hasHeardFromPeer() const
{
    return m_helloTaken || m_plainReplyTaken || m_channel->hasHeardFromPeer();
}

// Runs both when the input ends and after a worker line is done, so whichever comes last closes;
// closing earlier would lose messages the peer sent before it went.
void PeerConnection::closeIfInputDone()
{
    if (m_inputEnded && m_sealed->opening() == 0)
        handleClose();
}

void PeerConnection::dispatch(Json message)
{
    const QString type = jsonString(message, "type").value_or(QString());
    if (type == QLatin1String(wire::kHeartbeat)) {
        sendControl(wire::kHeartbeatAck);
    } else if (type == QLatin1String(wire::kHeartbeatAck)) {
        // The bytes already counted as a sign of life.
    } else if (type == QLatin1String(wire::kDisconnect)) {
        handleClose();
    } else if (deliver && !m_holding) {
        deliver(std::move(message));
    } else {
        if (m_holding)
            m_held.push_back(message);
        Q_EMIT this->message(message);
    }
}

void PeerConnection::releaseHeld()
{
    m_holding = false;
    std::vector<Json> held = std::move(m_held);
    m_held.clear();
    for (Json &message : held) {
        if (m_closed)
            return;
        if (deliver)
            deliver(std::move(message));
        else
            Q_EMIT this->message(message);
    }
}

// Gives the first held message of the type and discards those before it: with A, B, C, D held,
// asking for C returns C and leaves D. With no match, nothing is removed.
std::optional<Json> PeerConnection::takeHeld(const QString &type)
{
    for (size_t i = 0; i < m_held.size(); ++i) {
        if (jsonString(m_held[i], "type") == type) {
            Json found = std::move(m_held[i]);
            m_held.erase(m_held.begin(), m_held.begin() + qsizetype(i) + 1);
            return found;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> PeerConnection::sendMessage(Json message)
{
    if (m_closed || !m_sealed->hasKey())
        co_return;
    const QByteArray line = co_await m_sealed->seal(std::move(message));
    if (m_closed)
        co_return;
    if (line.isEmpty()) {
        handleClose();
        co_return;
    }
    if (!m_channel->write(line))
        co_return;
    // Back-pressure: a fast sender must not pile up unsent lines in memory.
    while (!m_closed && m_channel->bytesToWrite() > kWriteHighWater)
        co_await nextEmission(this, &PeerConnection::writeProgress);
}

// Plain lines are a handshake's first lines, so no sealed line can be in the worker then.
void PeerConnection::sendPlain(const Json &message)
{
    if (!m_closed)
        m_channel->write(dumpJson(message) + '\n');
}

void PeerConnection::startHeartbeat()
{
    m_heartbeat.stop();
    m_heartbeat.start(m_durations.heartbeatPeriod);
}

// Silence is checked on ticks only: with a period of 10 s and a limit of 25 s, a peer silent from
// the start is dropped at the 30 s tick. Bytes of any kind end the silence, not just
// acknowledgements.
void PeerConnection::onHeartbeatTick()
{
    if (std::chrono::milliseconds(m_channel->silentForMs()) > m_durations.silenceLimit) {
        handleClose();
        return;
    }
    sendControl(wire::kHeartbeat);
}

void PeerConnection::sendControl(const char *type)
{
    if (m_closed || !m_sealed->hasKey())
        return;
    const QByteArray line = m_sealed->sealNow(peerMessage(type));
    if (line.isEmpty())
        handleClose();
    else
        m_channel->write(line);
}

QCoro::Task<bool> PeerConnection::flush(std::chrono::milliseconds limit)
{
    // The connection is a parameter and not a capture: a coroutine's frame copies its parameters,
    // but captures live in the lambda object. The wait also ends when the connection closes, so
    // finishing in time does not prove that the bytes went out.
    auto drained = [](PeerConnection *self) -> QCoro::Task<void> {
        while (!self->m_closed && self->m_channel->bytesToWrite() > 0)
            co_await nextEmission(self, &PeerConnection::writeProgress);
    };
    co_return co_await withTimeout(drained(this), limit);
}

// Sending and flushing each get closeStepLimit, so with 2 s the goodbye takes at most about 4 s.
// The connection is closed whatever comes of them.
QCoro::Task<void> PeerConnection::close()
{
    if (m_closed)
        co_return;
    Json payload = Json::object();
    payload["reason"] = "user_initiated";
    const bool sent = co_await withTimeout(sendMessage(peerMessage(wire::kDisconnect, payload)),
                                           m_durations.closeStepLimit);
    const bool flushed = sent && co_await flush(m_durations.closeStepLimit);
    if (!sent || !flushed)
        qCWarning(lcPeer).noquote() << QStringLiteral("ピア切断処理およびフラッシュに失敗しました: ")
                                           + QStringLiteral("no progress within %1 ms")
                                                 .arg(m_durations.closeStepLimit.count());
    handleClose();
}

void PeerConnection::handleClose()
{
    if (m_closed)
        return;
    // Set before the channel closes, as that emits writeProgress and closed: the senders it wakes
    // see the flag and stop, and the nested call to this method returns at once.
    m_closed = true;
    m_heartbeat.stop();
    m_sealed->stop();
    m_channel->close(); // says writeProgress
    // Every wait on this connection ends now, as a failure.
    m_hello.complete(Result<Json>::failure(kClosed));
    m_plainReply.complete(Result<Json>::failure(kClosed));
    Q_EMIT messagesEnded();
    // Moved out and cleared before the call, so the callback can set onClose anew without
    // destroying itself while it runs.
    if (auto callback = std::move(onClose)) {
        onClose = nullptr;
        callback();
    }
}

} // namespace tarvex
