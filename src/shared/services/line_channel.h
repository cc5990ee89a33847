#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

namespace tarvex {

// A connected TCP socket as a stream of LF-terminated lines, both ways.
//
// Reading is bounded: a piece at a time, a few pieces per turn of the event loop, so timers
// and frames get their share while data pours in. Each piece is read up to the next LF straight
// into the line's buffer, so a line's bytes are copied once here. Each complete line is handed
// to onLine trimmed, empty ones skipped; the owner may move the buffer out (a long line handed
// to a worker) or only look at it. No line may be longer than the cap (counted in UTF-16 code
// units, as the peer counts characters): a longer one closes the channel. The owner may pause
// reading while it digests what it has.
//
// After the peer closes its end, what it sent before is still read and handed over; then
// inputEnded() is emitted once. The channel closes exactly once: on a socket error, an
// over-long line, a refused write or close().
class LineChannel : public QObject
{
    Q_OBJECT
public:
    // Bytes taken from the socket per piece.
    static constexpr qint64 kReadChunk = 256 * 1024;
    // Bytes taken from the socket in one turn of the event loop.
    static constexpr qint64 kReadPerTurn = 1024 * 1024;

    // Takes ownership of the socket. Reading starts when the event loop next runs, so the
    // owner can set onLine first.
    LineChannel(QTcpSocket *socket, qsizetype lineCap, qint64 readBufferSize, QObject *parent);
    ~LineChannel() override;

    std::function<void(QByteArray &line)> onLine;

    void setLimits(qsizetype lineCap, qint64 readBufferSize);
    void pauseReading() { m_paused = true; }
    // Reads on at once what waited in the socket meanwhile.
    void resumeReading();
    bool isReadingPaused() const { return m_paused; }

    // Hands a line (with its LF) to the socket; false, and closed, when the socket refuses it.
    bool write(const QByteArray &line);
    qint64 bytesToWrite() const;
    // Bytes of lines handed to the socket so far: the end of the last line written.
    qint64 bytesWritten() const { return m_written; }
    // Whether everything up to mark (a bytesWritten()) has left this host: out of the socket's
    // buffer and acknowledged by the peer's host. False while that is unknown. Once closed, what
    // was seen acknowledged before still counts.
    bool hasLeftHost(qint64 mark) const;
    // The end of what the peer's host was last seen to have acknowledged; it outlives the
    // channel, so that a message's fate can still be told after its link has gone.
    std::shared_ptr<const qint64> acknowledged() const { return m_acknowledged; }
    // Whether the peer has sent anything yet (read here, or waiting in the socket or kernel).
    bool hasHeardFromPeer() const;
    // Time since bytes last came in.
    qint64 silentForMs() const { return m_lastSeen.elapsed(); }
    // The peer's IPv4 address in dotted form.
    QString remoteAddress() const { return m_remoteAddress; }

    void close();
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    // Unsent data went out, or the channel closed.
    void writeProgress();
    // The peer closed its end and everything it sent before has been handed over.
    void inputEnded();
    void closed();

private:
    void onReadyRead();
    void onPeerClosed();
    void checkInputEnded();
    bool takePiece(qint64 &taken);
    void noteAcknowledged() const;
    bool overCap();
    bool handOverLine();

    QPointer<QTcpSocket> m_socket;
    QString m_remoteAddress;
    qsizetype m_lineCap;
    QByteArray m_buffer;          // the line being read, not yet complete
    qsizetype m_unitsCounted = 0; // how much of m_buffer is counted in m_bufferUnits
    qsizetype m_bufferUnits = 0;
    qsizetype m_lastLongLine = 0; // the size of the last line over kReadChunk, to reserve for the next
    bool m_afterLongLine = false; // the last line handed over was one
    QElapsedTimer m_lastSeen;
    qint64 m_written = 0;
    // Looked at as data comes in and as the channel closes: a peer that closes right after
    // taking the last message has acknowledged it before its closing reaches this side.
    std::shared_ptr<qint64> m_acknowledged = std::make_shared<qint64>(0);
    mutable qint64 m_acknowledgedBase = -1;
    bool m_paused = false;
    bool m_readScheduled = false;
    bool m_peerClosed = false;
    bool m_inputEnded = false;
    bool m_closed = false;
};

} // namespace tarvex
