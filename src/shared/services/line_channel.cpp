#include "line_channel.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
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
        if (!takePiece())
            return;
        taken += kReadChunk;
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

bool LineChannel::takePiece()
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
        if (unitsOf(lineStart, newline) > m_lineCap) {
            close();
            return false;
        }
        const QByteArrayView line = trimmed(QByteArrayView(m_buffer).sliced(lineStart, newline - lineStart));
        if (!line.isEmpty() && onLine)
            onLine(line);
        if (m_closed)
            return false;
        lineStart = newline + 1;
        newline = m_buffer.indexOf('\n', lineStart);
    }
    m_bufferUnits = unitsOf(lineStart, m_buffer.size());
    if (m_bufferUnits > m_lineCap) {
        close();
        return false;
    }
    if (lineStart > 0) {
        m_buffer.remove(0, lineStart);
        if (m_buffer.capacity() > kKeepCapacity && m_buffer.size() < kKeepCapacity / 4)
            m_buffer.squeeze();
    }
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

bool LineChannel::hasLeftHost(qint64 mark) const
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

void LineChannel::close()
{
    if (std::exchange(m_closed, true))
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT writeProgress();
    Q_EMIT closed();
}

} // namespace tarvex
