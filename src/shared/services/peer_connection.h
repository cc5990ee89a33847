#pragma once

#include "shared/services/crypto_service.h"
#include "shared/services/line_channel.h"
#include "shared/services/sealed_lines.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace tarvex {

struct PeerConnectionDurations
{
    std::chrono::milliseconds heartbeatPeriod{15000};
    std::chrono::milliseconds silenceLimit{45000}; // closed at the first tick after this
    std::chrono::milliseconds closeStepLimit{2000}; // DISCONNECT, then the flush, each
};

// One TCP connection to one peer as a stream of JSON messages, one per line (a LineChannel).
//
// The first line of a handshake travels plain (the accepting side's hello, or the reply a
// connecting side expects); every other line is sealed under the session key (SealedLines).
// Heartbeats, the peer's DISCONNECT and silence are handled here, and messages are held until
// their owner is ready for them. The connection closes exactly once; after that every send does
// nothing.
//
// Lifetime: make it with create(); whoever awaits one of its coroutines keeps a shared_ptr
// to it for the whole wait. The object is deleted later, never inside its own signals.
class PeerConnection : public QObject
{
    Q_OBJECT
public:
    // A peer may make this side buffer at most this many characters of unfinished lines.
    static constexpr qsizetype kMaxBufferedChars = 4'194'304;
    // Before the session key is known the peer is unauthenticated: it may make this side hold
    // only what handshake lines need, both in unfinished lines and in lines kept for the key.
    static constexpr qsizetype kMaxHandshakeChars = 64 * 1024;
    static constexpr qint64 kReadChunk = LineChannel::kReadChunk;
    static constexpr qint64 kReadPerTurn = LineChannel::kReadPerTurn;
    // sendMessage waits while the socket holds more unsent bytes than this.
    static constexpr qint64 kWriteHighWater = 4 * 1024 * 1024;
    static constexpr qsizetype kWorkerThreshold = SealedLines::kWorkerThreshold;
    // Reading pauses while the worker holds this many bytes of received lines; what the socket
    // holds meanwhile is bounded by its read buffer, and the rest waits in the peer's.
    static constexpr qsizetype kMaxOpening = 4 * 1024 * 1024;
    static constexpr qint64 kKeyedReadBuffer = 4 * 1024 * 1024;

    using Base64Payloads = SealedLines::Base64Payloads;

    struct Options
    {
        std::optional<SessionKey> sessionKey;
        bool expectPlainReply = false;
        PeerConnectionDurations durations;
        std::shared_ptr<const Base64Payloads> base64Payloads;
    };

    // Takes ownership of a connected socket and starts reading at once.
    static std::shared_ptr<PeerConnection> create(QTcpSocket *socket, const CryptoService &crypto,
                                                  bool acceptingSide, Options options);
    ~PeerConnection() override;

    // The accepting side's first line, and the plain reply a connecting side expects: each
    // completes once, with the object or the error "invalid hello" / "invalid reply", or
    // "connection closed" when the connection closes first.
    OneShot<Result<Json>> &hello() { return m_hello; }
    OneShot<Result<Json>> &plainReply() { return m_plainReply; }

    // Seals and sends one inner message; returns once it is handed to the socket and the
    // socket's unsent data is below kWriteHighWater. Does nothing when closed or keyless.
    // Binary values in the payload are sent as their Base64 text.
    QCoro::Task<void> sendMessage(Json message);
    // Sends one plain line at once. Does nothing when closed.
    void sendPlain(const Json &message);
    void startHeartbeat();
    // Graceful close: a sealed DISCONNECT and a flush (2 s each at most), then the close.
    QCoro::Task<void> close();

    // Closes at once, without DISCONNECT: for handshakes that failed on the connecting side.
    void abort() { handleClose(); }

    // Lines that came before the key (a peer may send its first sealed line right behind its
    // plain one) are handled now, in order.
    void setSessionKey(SessionKey key);
    bool hasSessionKey() const { return m_sealed->hasKey(); }
    bool isClosed() const { return m_closed; }
    bool isAcceptingSide() const { return m_acceptingSide; }
    // The peer's IPv4 address in dotted form.
    QString remoteAddress() const { return m_channel->remoteAddress(); }

    // Whether the peer has sent anything yet (read here, or waiting in the socket or kernel).
    bool hasHeardFromPeer() const;

    // Bytes of lines handed to the socket so far: the end of the last line written.
    qint64 bytesWritten() const { return m_channel->bytesWritten(); }
    // Whether everything up to mark (a bytesWritten()) has left this host: out of the socket's
    // buffer and acknowledged by the peer's host, so nothing of it is lost if this process dies
    // now. False while that is unknown; once closed, what was seen acknowledged still counts.
    bool hasLeftHost(qint64 mark) const { return m_channel->hasLeftHost(mark); }
    // See LineChannel::acknowledged.
    std::shared_ptr<const qint64> acknowledged() const { return m_channel->acknowledged(); }

    // Reading stops while a hold lives: for an owner whose work on received messages has fallen
    // behind (writing them to disk, say), so that they do not pile up in memory. It goes on in a
    // later turn of the event loop once neither a hold nor a full worker stops it.
    std::shared_ptr<void> holdReading();

    // Invoked once when the connection closes.
    std::function<void()> onClose;
    // Once set (and held messages are released), messages go here, moved, instead of to the
    // message() signal: the owner of a registered connection takes them without a copy.
    std::function<void(Json &&)> deliver;

    // Messages delivered before releaseHeld() are also kept, so a listener attached at the end
    // of a handshake gets them; dropHeld() forgets those that belong to the handshake itself.
    void dropHeld() { m_held.clear(); }
    void releaseHeld();
    // The first held message of this type, dropping it and everything held before it.
    std::optional<Json> takeHeld(const QString &type);

Q_SIGNALS:
    // An inner message other than HEARTBEAT, HEARTBEAT_ACK and DISCONNECT.
    void message(const tarvex::Json &message);
    // The message stream has ended: the connection closed.
    void messagesEnded();
    // Unsent data went out, or the connection closed.
    void writeProgress();

private:
    PeerConnection(QTcpSocket *socket, const CryptoService &crypto, bool acceptingSide,
                   Options options);
    void handleLine(QByteArray &line);
    void onWorkerLineDone();
    void resumeReadingIfFree();
    void closeIfInputDone();
    void dispatch(Json message);
    // Heartbeats and their answers: sealed and written at once; they need no order against
    // the other lines and nobody waits for them.
    void sendControl(const char *type);
    void onHeartbeatTick();
    QCoro::Task<bool> flush(std::chrono::milliseconds limit);
    void handleClose();

    const bool m_acceptingSide;
    const bool m_expectPlainReply;
    const PeerConnectionDurations m_durations;
    bool m_helloTaken = false;
    bool m_plainReplyTaken = false;
    bool m_closed = false;
    bool m_inputEnded = false; // the peer closed its end; closed here once all is handled
    bool m_holding = true;
    int m_readHolds = 0;
    std::vector<Json> m_held;
    std::vector<QByteArray> m_keyless; // lines waiting for the session key
    qsizetype m_keylessBytes = 0;
    OneShot<Result<Json>> m_hello;
    OneShot<Result<Json>> m_plainReply;
    QTimer m_heartbeat;
    LineChannel *m_channel;
    SealedLines *m_sealed;
};

// Builds an inner message {"type": type, "payload": payload}.
Json peerMessage(const char *type, Json payload = Json::object());

} // namespace tarvex
