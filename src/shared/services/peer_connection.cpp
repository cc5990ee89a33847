#include "peer_connection.h"

#include "shared/models/wire_types.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpSocket>

#include <openssl/evp.h>

#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

Q_LOGGING_CATEGORY(lcPeer, "tarvex.peer")

namespace tarvex {

namespace {

const QString kInvalidHello = QStringLiteral("invalid hello");
const QString kInvalidReply = QStringLiteral("invalid reply");
const QString kClosed = QStringLiteral("connection closed");
// A buffer that grew this far for one long line is given back once the line is handled.
constexpr qsizetype kKeepCapacity = 256 * 1024;
constexpr char kEnvelopeHead[] = "{\"enc\":\"";
constexpr char kEnvelopeTail[] = "\"}";

// Length in UTF-16 code units of UTF-8 bytes: every byte but continuation bytes starts a
// character, and four-byte sequences take two units. ASCII runs are skipped eight at a time.
qsizetype utf16Units(const char *data, qsizetype size)
{
    qsizetype units = size;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        if ((word & 0x8080808080808080ULL) == 0)
            continue;
        for (qsizetype j = i; j < i + 8; ++j) {
            const auto byte = static_cast<unsigned char>(data[j]);
            units -= (byte & 0xC0) == 0x80;
            units += byte >= 0xF0;
        }
    }
    for (; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        units -= (byte & 0xC0) == 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

QByteArrayView trimmed(QByteArrayView line)
{
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isSpace(line[begin]))
        ++begin;
    while (end > begin && isSpace(line[end - 1]))
        --end;
    return line.sliced(begin, end - begin);
}

// The sealed text of an envelope line. Peers write {"enc":"..."} compactly, which is read in
// place without a JSON parser; anything else goes through one (into storage).
std::optional<QByteArrayView> envelopeText(QByteArrayView line, QByteArray &storage)
{
    const QByteArrayView head(kEnvelopeHead);
    const QByteArrayView tail(kEnvelopeTail);
    if (line.startsWith(head) && line.endsWith(tail)) {
        const QByteArrayView inner = line.sliced(head.size(), line.size() - head.size() - tail.size());
        if (!inner.contains('"') && !inner.contains('\\'))
            return inner;
    }
    const std::optional<Json> object = parseJsonObject(line);
    const std::optional<QString> enc = object ? jsonString(*object, "enc") : std::nullopt;
    if (!enc)
        return std::nullopt;
    storage = enc->toUtf8();
    return QByteArrayView(storage);
}

// The inner message of an envelope line; nothing when it does not open under the key.
std::optional<Json> openLine(QByteArrayView line, const CryptoService &crypto, const SessionKey &key)
{
    QByteArray storage;
    const std::optional<QByteArrayView> sealed = envelopeText(line, storage);
    if (!sealed)
        return std::nullopt;
    Result<QByteArray> plain = crypto.open(*sealed, key);
    if (!plain)
        return std::nullopt;
    return parseJsonObject(plain.value());
}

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
    : m_socket(socket), m_crypto(crypto), m_acceptingSide(acceptingSide),
      m_expectPlainReply(options.expectPlainReply), m_durations(options.durations),
      m_sessionKey(std::move(options.sessionKey)), m_preparers(std::move(options.preparers))
{
    // One thread, so the worker's lines come out in the order they went in.
    m_worker.setMaxThreadCount(1);
    socket->setParent(this);
    const QHostAddress peer = socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    m_remoteAddress = isV4 ? QHostAddress(v4).toString() : peer.toString();
    m_lastSeen.start();
    socket->setReadBufferSize(m_sessionKey ? kKeyedReadBuffer : kMaxHandshakeChars);
    connect(socket, &QTcpSocket::readyRead, this, &PeerConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &PeerConnection::onPeerClosed);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            onPeerClosed();
        else
            handleClose();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, &PeerConnection::writeProgress);
    connect(&m_heartbeat, &QTimer::timeout, this, &PeerConnection::onHeartbeatTick);
    if (socket->state() != QAbstractSocket::ConnectedState)
        QTimer::singleShot(0, this, &PeerConnection::handleClose);
    else if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &PeerConnection::onReadyRead);
}

PeerConnection::~PeerConnection() = default;

void PeerConnection::onReadyRead()
{
    // Bounded reads: the lines of each piece are handled before the next is taken, so the cap
    // on buffered text only ever bites on a line that really is too long.
    m_readScheduled = false;
    qint64 taken = 0;
    while (!m_closed && m_socket && m_socket->bytesAvailable() > 0) {
        if (m_openingBytes >= kMaxOpening) {
            m_readPaused = true; // resumed as the worker's lines are delivered
            return;
        }
        if (taken >= kReadPerTurn) {
            // Qt signals readyRead only for new data: the rest is picked up next turn.
            if (!m_readScheduled) {
                m_readScheduled = true;
                QMetaObject::invokeMethod(this, &PeerConnection::onReadyRead, Qt::QueuedConnection);
            }
            return;
        }
        if (!takeChunk())
            return;
        taken += kReadChunk;
    }
    closeIfDrained();
}

// Reading goes on in its bounded turns after the peer closed its end: what it sent before
// closing is still delivered, in order, before the connection closes.
void PeerConnection::onPeerClosed()
{
    if (m_closed || m_peerClosed)
        return;
    m_peerClosed = true;
    if (!m_readScheduled && !m_readPaused)
        onReadyRead();
    else
        closeIfDrained();
}

void PeerConnection::closeIfDrained()
{
    if (m_peerClosed && !m_closed && m_opening == 0 && (!m_socket || m_socket->bytesAvailable() == 0))
        handleClose();
}

bool PeerConnection::takeChunk()
{
    const qsizetype scanFrom = m_buffer.size();
    const qint64 wanted = qMin<qint64>(m_socket->bytesAvailable(), kReadChunk);
    m_buffer.resize(scanFrom + wanted);
    const qint64 got = m_socket->read(m_buffer.data() + scanFrom, wanted);
    m_buffer.resize(scanFrom + qMax<qint64>(got, 0));
    if (got <= 0)
        return false;
    m_lastSeen.restart();
    // The cap holds for each line alone: the start of the next line, read together with the
    // end of this one, does not count against it. m_bufferUnits covers the unfinished line
    // kept from earlier reads, which is where the buffer starts.
    const auto unitsOf = [&](qsizetype start, qsizetype end) {
        const qsizetype from = qMax(start, scanFrom);
        return (start == 0 ? m_bufferUnits : 0) + utf16Units(m_buffer.constData() + from, end - from);
    };
    // Lines are handled in place; only the unfinished rest is kept.
    qsizetype lineStart = 0;
    qsizetype newline = m_buffer.indexOf('\n', scanFrom);
    while (newline >= 0) {
        if (unitsOf(lineStart, newline) > bufferCap()) {
            handleClose();
            return false;
        }
        const QByteArrayView line = trimmed(QByteArrayView(m_buffer).sliced(lineStart, newline - lineStart));
        if (!line.isEmpty())
            handleLine(line);
        if (m_closed)
            return false;
        lineStart = newline + 1;
        newline = m_buffer.indexOf('\n', lineStart);
    }
    m_bufferUnits = unitsOf(lineStart, m_buffer.size());
    if (m_bufferUnits > bufferCap()) {
        handleClose();
        return false;
    }
    if (lineStart > 0) {
        m_buffer.remove(0, lineStart);
        if (m_buffer.capacity() > kKeepCapacity && m_buffer.size() < kKeepCapacity / 4)
            m_buffer.squeeze();
    }
    return true;
}

void PeerConnection::handleLine(QByteArrayView line)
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
    if (m_sessionKey) {
        if (m_opening > 0 || line.size() > kWorkerThreshold)
            openOnWorker(line.toByteArray());
        else
            handleEnveloped(line);
    } else if (m_keylessBytes + line.size() <= kMaxHandshakeChars) {
        m_keyless.push_back(line.toByteArray());
        m_keylessBytes += line.size();
    }
}

void PeerConnection::setSessionKey(SessionKey key)
{
    m_sessionKey = std::move(key);
    if (m_socket)
        m_socket->setReadBufferSize(kKeyedReadBuffer); // authenticated: room for whole chunks
    std::vector<QByteArray> waiting = std::move(m_keyless);
    m_keyless.clear();
    m_keylessBytes = 0;
    for (const QByteArray &line : waiting) {
        if (m_closed)
            return;
        handleEnveloped(line);
    }
}

void PeerConnection::handleEnveloped(QByteArrayView line)
{
    // Anything that does not open under the session key is dropped; the connection stays.
    std::optional<Json> inner = openLine(line, m_crypto, *m_sessionKey);
    if (inner)
        dispatch(std::move(*inner));
}

void PeerConnection::openOnWorker(QByteArray line)
{
    ++m_opening;
    m_openingBytes += line.size();
    PeerConnection *self = this; // outlives the work: m_worker waits for it on destruction
    m_worker.start([self, line = std::move(line), key = *m_sessionKey, crypto = &m_crypto,
                    preparers = m_preparers] {
        auto message = std::make_shared<std::optional<Json>>(openLine(line, *crypto, key));
        if (*message && preparers) {
            const auto preparer = preparers->find(jsonString(**message, "type").value_or(QString()));
            if (preparer != preparers->end())
                preparer->second(**message);
        }
        const qsizetype bytes = line.size();
        QMetaObject::invokeMethod(
            self, [self, message, bytes] { self->onOpened(std::move(*message), bytes); }, Qt::QueuedConnection);
    });
}

void PeerConnection::onOpened(std::optional<Json> message, qsizetype lineBytes)
{
    --m_opening;
    m_openingBytes -= lineBytes;
    if (m_closed)
        return;
    if (message)
        dispatch(std::move(*message));
    if (m_readPaused && !m_closed && m_openingBytes < kMaxOpening / 2) {
        m_readPaused = false;
        onReadyRead();
    }
    closeIfDrained();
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

bool PeerConnection::writeLine(const QByteArray &line)
{
    if (!m_socket || m_socket->write(line) != line.size()) {
        handleClose();
        return false;
    }
    m_written += line.size();
    return true;
}

bool PeerConnection::hasHeardFromPeer() const
{
    if (m_helloTaken || m_plainReplyTaken || !m_buffer.isEmpty())
        return true;
    if (!m_socket)
        return false;
    if (m_socket->bytesAvailable() > 0)
        return true;
    int pending = 0;
    const qintptr fd = m_socket->socketDescriptor();
    return fd >= 0 && ::ioctl(int(fd), FIONREAD, &pending) == 0 && pending > 0;
}

bool PeerConnection::hasLeftHost(qint64 mark) const
{
    if (m_closed || !m_socket)
        return false;
    const qint64 inSocket = m_socket->bytesToWrite();
    if (m_written - inSocket < mark)
        return false;
    // What the kernel still holds: not yet sent, or sent and not yet acknowledged.
    int unacknowledged = 0;
    const qintptr fd = m_socket->socketDescriptor();
#if defined(__APPLE__)
    socklen_t size = sizeof unacknowledged;
    if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_NWRITE, &unacknowledged, &size) != 0)
        return false;
#else
    if (fd < 0 || ::ioctl(int(fd), SIOCOUTQ, &unacknowledged) != 0)
        return false;
#endif
    return m_written - inSocket - unacknowledged >= mark;
}

QByteArray PeerConnection::sealedLine(const CryptoService &crypto, const SessionKey &key, Json message)
{
    // Bytes handed over as binary values (a chunk's data) travel as Base64 text; encoding them
    // here puts that work on the worker along with the sealing.
    if (Json *payload = message.contains("payload") ? &message["payload"] : nullptr; payload && payload->is_object()) {
        for (auto &field : payload->items()) {
            if (!field.value().is_binary())
                continue;
            const Json::binary_t &bytes = field.value().get_binary();
            std::string text((bytes.size() + 2) / 3 * 4, '\0');
            if (!bytes.empty())
                EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(), int(bytes.size()));
            field.value() = std::move(text);
        }
    }
    const QByteArray inner = dumpJson(message);
    QByteArray line;
    line.reserve((inner.size() + CryptoService::kNonceSize + CryptoService::kTagSize) * 4 / 3 + 16);
    line.append(kEnvelopeHead);
    if (!crypto.seal(inner, key, line))
        return {};
    line.append(kEnvelopeTail).append('\n');
    return line;
}

bool PeerConnection::isLarge(const Json &message)
{
    const Json *payload = jsonObject(message, "payload");
    if (!payload)
        return false;
    for (const auto &field : payload->items()) {
        const Json &value = field.value();
        if ((value.is_string() && qsizetype(value.get_ref<const std::string &>().size()) > kWorkerThreshold)
            || (value.is_binary() && qsizetype(value.get_binary().size()) > kWorkerThreshold * 3 / 4))
            return true;
    }
    return false;
}

QCoro::Task<void> PeerConnection::sendMessage(Json message)
{
    if (m_closed || !m_sessionKey)
        co_return;
    QByteArray line;
    if (m_sealing == 0 && !isLarge(message)) {
        line = sealedLine(m_crypto, *m_sessionKey, std::move(message));
    } else {
        // Behind the lines already in the worker; written when the event loop gets it back.
        ++m_sealing;
        auto sealed = std::make_shared<OneShot<QByteArray>>();
        PeerConnection *self = this; // outlives the work: m_worker waits for it on destruction
        m_worker.start([self, sealed, key = *m_sessionKey, crypto = &m_crypto, message = std::move(message)] {
            QByteArray made = sealedLine(*crypto, key, std::move(message));
            QMetaObject::invokeMethod(
                self, [sealed, made] { sealed->complete(made); }, Qt::QueuedConnection);
        });
        line = co_await sealed->wait();
        --m_sealing;
        if (m_closed)
            co_return;
    }
    if (line.isEmpty()) {
        handleClose();
        co_return;
    }
    if (!writeLine(line))
        co_return;
    // Back-pressure: a fast sender must not pile up unsent lines in memory.
    while (!m_closed && m_socket && m_socket->bytesToWrite() > kWriteHighWater)
        co_await nextEmission(this, &PeerConnection::writeProgress);
}

// Plain lines are a handshake's first lines, so no sealed line can be in the worker then.
void PeerConnection::sendPlain(const Json &message)
{
    if (!m_closed)
        writeLine(dumpJson(message) + '\n');
}

void PeerConnection::startHeartbeat()
{
    m_heartbeat.stop();
    m_heartbeat.start(m_durations.heartbeatPeriod);
}

void PeerConnection::onHeartbeatTick()
{
    if (std::chrono::milliseconds(m_lastSeen.elapsed()) > m_durations.silenceLimit) {
        handleClose();
        return;
    }
    sendControl(wire::kHeartbeat);
}

void PeerConnection::sendControl(const char *type)
{
    if (m_closed || !m_sessionKey)
        return;
    const QByteArray line = sealedLine(m_crypto, *m_sessionKey, peerMessage(type));
    if (line.isEmpty())
        handleClose();
    else
        writeLine(line);
}

QCoro::Task<bool> PeerConnection::flush(std::chrono::milliseconds limit)
{
    auto drained = [](PeerConnection *self) -> QCoro::Task<void> {
        while (!self->m_closed && self->m_socket && self->m_socket->bytesToWrite() > 0)
            co_await nextEmission(self, &PeerConnection::writeProgress);
    };
    co_return co_await withTimeout(drained(this), limit);
}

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
    m_closed = true;
    m_heartbeat.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Every wait on this connection ends now, as a failure.
    m_hello.complete(Result<Json>::failure(kClosed));
    m_plainReply.complete(Result<Json>::failure(kClosed));
    Q_EMIT writeProgress();
    Q_EMIT messagesEnded();
    if (auto callback = std::move(onClose)) {
        onClose = nullptr;
        callback();
    }
}

} // namespace tarvex
