#pragma once

#include "shared/services/crypto_service.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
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

// One TCP connection to one peer as a stream of JSON messages, one per LF-terminated line.
//
// The first line of a handshake travels plain (the accepting side's hello, or the reply a
// connecting side expects); every other line is {"enc": sealed text of the inner message}
// under the session key. Heartbeats, the peer's DISCONNECT and silence are handled here.
// The connection closes exactly once; after that every send does nothing.
//
// Large lines (file chunks, clipboard images) are opened, parsed, sealed and written out as
// text on a worker thread of the connection's own, so the event loop that draws the window is
// not held up by megabytes of cryptography, Base64 and JSON. Everything else still happens on
// the event loop: messages are delivered and lines written there, each in the order it came.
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
    // Bytes taken from the socket per pass.
    static constexpr qint64 kReadChunk = 256 * 1024;
    // sendMessage waits while the socket holds more unsent bytes than this.
    static constexpr qint64 kWriteHighWater = 4 * 1024 * 1024;
    // Lines longer than this, and messages holding a text longer than this, go through the
    // worker; shorter ones are handled at once unless the worker still holds earlier ones.
    static constexpr qsizetype kWorkerThreshold = 64 * 1024;
    // Reading pauses while the worker holds this many bytes of received lines; what the socket
    // holds meanwhile is bounded by its read buffer, and the rest waits in the peer's.
    static constexpr qsizetype kMaxOpening = 4 * 1024 * 1024;
    static constexpr qint64 kKeyedReadBuffer = 4 * 1024 * 1024;
    // Bytes taken from the socket in one turn of the event loop; the rest waits for the next
    // turn, so timers and frames get their share while data pours in.
    static constexpr qint64 kReadPerTurn = 1024 * 1024;

    // Work on a large received message of one type, done on the worker thread before the
    // message reaches the event loop (decoding a chunk's data, for example). Must be safe to
    // run on another thread: it may only touch the message.
    using Preparer = std::function<void(Json &message)>;
    using Preparers = std::map<QString, Preparer>;

    struct Options
    {
        std::optional<SessionKey> sessionKey;
        bool expectPlainReply = false;
        PeerConnectionDurations durations;
        std::shared_ptr<const Preparers> preparers;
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
    bool hasSessionKey() const { return m_sessionKey.has_value(); }
    bool isClosed() const { return m_closed; }
    bool isAcceptingSide() const { return m_acceptingSide; }
    // The peer's IPv4 address in dotted form.
    QString remoteAddress() const { return m_remoteAddress; }

    // Whether the peer has sent anything yet (read here, or waiting in the socket or kernel).
    bool hasHeardFromPeer() const;

    // Bytes of lines handed to the socket so far: the end of the last line written.
    qint64 bytesWritten() const { return m_written; }
    // Whether everything up to mark (a bytesWritten()) has left this host: out of the socket's
    // buffer and acknowledged by the peer's host, so nothing of it is lost if this process dies
    // now. False while that is unknown, and once closed.
    bool hasLeftHost(qint64 mark) const;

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
    void onReadyRead();
    void onPeerClosed();
    void closeIfDrained();
    bool takeChunk();
    void handleLine(QByteArrayView line);
    void handleEnveloped(QByteArrayView line);
    void openOnWorker(QByteArray line);
    void onOpened(std::optional<Json> message, qsizetype lineBytes);
    void dispatch(Json message);
    // Heartbeats and their answers: sealed and written at once; they need no order against
    // the other lines and nobody waits for them.
    void sendControl(const char *type);
    void onHeartbeatTick();
    bool writeLine(const QByteArray &line);
    QCoro::Task<bool> flush(std::chrono::milliseconds limit);
    void handleClose();
    qsizetype bufferCap() const { return m_sessionKey ? kMaxBufferedChars : kMaxHandshakeChars; }
    // The line for an inner message; empty when sealing failed.
    static QByteArray sealedLine(const CryptoService &crypto, const SessionKey &key, Json message);
    static bool isLarge(const Json &message);

    QPointer<QTcpSocket> m_socket;
    const CryptoService &m_crypto;
    const bool m_acceptingSide;
    const bool m_expectPlainReply;
    const PeerConnectionDurations m_durations;
    std::optional<SessionKey> m_sessionKey;
    QString m_remoteAddress;
    bool m_helloTaken = false;
    bool m_plainReplyTaken = false;
    bool m_closed = false;
    bool m_holding = true;
    std::vector<Json> m_held;
    std::vector<QByteArray> m_keyless; // lines waiting for the session key
    qsizetype m_keylessBytes = 0;
    OneShot<Result<Json>> m_hello;
    OneShot<Result<Json>> m_plainReply;
    qint64 m_written = 0;
    QByteArray m_buffer;        // bytes of lines not yet complete
    qsizetype m_bufferUnits = 0; // m_buffer's length in UTF-16 code units
    QElapsedTimer m_lastSeen;
    QTimer m_heartbeat;
    std::shared_ptr<const Preparers> m_preparers;
    int m_opening = 0;              // received lines in the worker, not yet delivered
    qsizetype m_openingBytes = 0;
    bool m_readPaused = false;
    bool m_readScheduled = false;
    bool m_peerClosed = false;      // the peer closed its end; closed here once all is read
    int m_sealing = 0;              // lines to send in the worker, not yet written
    // Declared last, so destroyed first: its destructor waits for running work, which posts its
    // results to this object, still whole then (posted results are dropped with it).
    QThreadPool m_worker;
};

// Builds an inner message {"type": type, "payload": payload}.
Json peerMessage(const char *type, Json payload = Json::object());

} // namespace tarvex
