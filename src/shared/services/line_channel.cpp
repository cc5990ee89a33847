#include "line_channel.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h> // the kernel's tcp_info, with its count of acknowledged bytes
#endif

namespace tarvex {

namespace {

// A buffer that grew this far for one long line is given back once the line is handled.
constexpr qsizetype kKeepCapacity = 256 * 1024;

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

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

LineChannel::LineChannel(QTcpSocket *socket, qsizetype lineCap, qint64 readBufferSize, QObject *parent)
    : QObject(parent), m_socket(socket), m_lineCap(lineCap)
{
    socket->setParent(this);
    const QHostAddress peer = socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    m_remoteAddress = isV4 ? QHostAddress(v4).toString() : peer.toString();
    m_lastSeen.start();
    noteAcknowledged(); // before any line: where the count starts
    socket->setReadBufferSize(readBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &LineChannel::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &LineChannel::onPeerClosed);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            onPeerClosed();
        else
            close();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, &LineChannel::writeProgress);
    if (socket->state() != QAbstractSocket::ConnectedState)
        QTimer::singleShot(0, this, &LineChannel::close);
    else if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &LineChannel::onReadyRead);
}

LineChannel::~LineChannel() = default;

void LineChannel::setLimits(qsizetype lineCap, qint64 readBufferSize)
{
    m_lineCap = lineCap;
    if (m_socket)
        m_socket->setReadBufferSize(readBufferSize);
}

void LineChannel::resumeReading()
{
    if (!std::exchange(m_paused, false) || m_closed)
        return;
    onReadyRead();
}

void LineChannel::onReadyRead()
{
    // Bounded reads: the lines of each piece are handled before the next is taken, so the cap
    // only ever bites on a line that really is too long.
    m_readScheduled = false;
    noteAcknowledged();
    qint64 taken = 0;
    while (!m_closed && m_socket && m_socket->bytesAvailable() > 0) {
        if (m_paused)
            return; // resumeReading() goes on from here
        if (taken >= kReadPerTurn) {
            // Qt signals readyRead only for new data: the rest is picked up next turn.
            if (!m_readScheduled) {
                m_readScheduled = true;
                QMetaObject::invokeMethod(this, &LineChannel::onReadyRead, Qt::QueuedConnection);
            }
            return;
        }
        if (!takePiece(taken))
            return;
    }
    checkInputEnded();
}

// Reading goes on in its bounded turns after the peer closed its end: what it sent before
// closing is still handed over, in order, before the input ends.
void LineChannel::onPeerClosed()
{
    if (m_closed || m_peerClosed)
        return;
    m_peerClosed = true;
    if (!m_readScheduled && !m_paused)
        onReadyRead();
    else
        checkInputEnded();
}

void LineChannel::checkInputEnded()
{
    if (m_peerClosed && !m_closed && !m_inputEnded && (!m_socket || m_socket->bytesAvailable() == 0)) {
        m_inputEnded = true;
        Q_EMIT inputEnded();
    }
}

bool LineChannel::takePiece(qint64 &taken)
{
    // Up to the next LF, straight into the line's buffer: Qt finds the LF in its own buffer
    // while copying, so the line's bytes are neither copied nor scanned again here.
    const qsizetype from = m_buffer.size();
    const qint64 wanted = qMin<qint64>(m_socket->bytesAvailable(), kReadChunk);
    // Long lines come in runs (file chunks): a line that starts right after a long one, in a full
    // piece, or that goes on past its first piece gets the last long one's room at once, instead
    // of growing by doublings that copy what it holds each time. (Room reserved for a short line
    // is never touched, and goes with it.)
    const qsizetype needed = from + wanted + 1; // readLine ends what it read with a NUL
    if (needed > m_buffer.capacity() && needed < m_lastLongLine
        && (from > 0 || wanted == kReadChunk || m_afterLongLine))
        m_buffer.reserve(m_lastLongLine);
    m_buffer.resize(needed);
    const qint64 got = m_socket->readLine(m_buffer.data() + from, wanted + 1);
    m_buffer.resize(from + qMax<qint64>(got, 0));
    if (got <= 0)
        return false;
    taken += got;
    m_lastSeen.restart();
    const bool complete = m_buffer.endsWith('\n');
    if (complete)
        m_buffer.chop(1);
    // The cap holds for each line alone, and also for a line still coming.
    if (overCap()) {
        close();
        return false;
    }
    return !complete || handOverLine();
}

// No byte counts for more than two units (a four-byte sequence's lead counts two, whether or not
// the sequence is whole), so only a line longer than half the cap in bytes needs its units
// counted: a file chunk's line never does. Each byte is counted once.
bool LineChannel::overCap()
{
    if (m_buffer.size() <= m_lineCap / 2)
        return false;
    m_bufferUnits += utf16Units(m_buffer.constData() + m_unitsCounted, m_buffer.size() - m_unitsCounted);
    m_unitsCounted = m_buffer.size();
    return m_bufferUnits > m_lineCap;
}

bool LineChannel::handOverLine()
{
    const qsizetype size = m_buffer.size();
    m_unitsCounted = m_bufferUnits = 0;
    m_afterLongLine = size > kReadChunk;
    if (m_afterLongLine)
        m_lastLongLine = size + 1;
    qsizetype begin = 0;
    while (begin < m_buffer.size() && isSpace(m_buffer[begin]))
        ++begin;
    qsizetype end = m_buffer.size();
    while (end > begin && isSpace(m_buffer[end - 1]))
        --end;
    m_buffer.truncate(end);
    if (begin > 0)
        m_buffer.remove(0, begin); // rare: peers write no leading space
    if (!m_buffer.isEmpty() && onLine)
        onLine(m_buffer); // may take the buffer
    if (m_closed)
        return false;
    if (m_buffer.capacity() > kKeepCapacity)
        m_buffer = QByteArray(); // a long line's buffer is not kept for short ones
    else
        m_buffer.truncate(0);
    return true;
}

bool LineChannel::write(const QByteArray &line)
{
    if (m_closed || !m_socket || m_socket->write(line) != line.size()) {
        close();
        return false;
    }
    m_written += line.size();
    return true;
}

qint64 LineChannel::bytesToWrite() const
{
    return m_socket && !m_closed ? m_socket->bytesToWrite() : 0;
}

bool LineChannel::hasHeardFromPeer() const
{
    if (!m_buffer.isEmpty())
        return true;
    if (!m_socket)
        return false;
    if (m_socket->bytesAvailable() > 0)
        return true;
    int pending = 0;
    const qintptr fd = m_socket->socketDescriptor();
    return fd >= 0 && ::ioctl(int(fd), FIONREAD, &pending) == 0 && pending > 0;
}

void LineChannel::noteAcknowledged() const
{
    if (m_closed || !m_socket || m_socket->socketDescriptor() < 0)
        return;
    const int fd = int(m_socket->socketDescriptor());
    qint64 acknowledged = 0;
#if defined(__APPLE__)
    // What the kernel still holds, not yet sent or sent and not yet acknowledged, is all that
    // left the socket's buffer but not this host.
    int unacknowledged = 0;
    socklen_t size = sizeof unacknowledged;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &unacknowledged, &size) != 0)
        return;
    acknowledged = m_written - m_socket->bytesToWrite() - unacknowledged;
#else
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return;
    // The dialling side's count includes its SYN: what was counted before any line is left out.
    if (m_acknowledgedBase < 0)
        m_acknowledgedBase = qint64(info.tcpi_bytes_acked);
    acknowledged = qint64(info.tcpi_bytes_acked) - m_acknowledgedBase;
#endif
    *m_acknowledged = std::max(*m_acknowledged, acknowledged);
}

bool LineChannel::hasLeftHost(qint64 mark) const
{
    noteAcknowledged();
    return *m_acknowledged >= mark;
}

void LineChannel::close()
{
    if (m_closed)
        return;
    noteAcknowledged();
    m_closed = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT writeProgress();
    Q_EMIT closed();
}

} // namespace tarvex
