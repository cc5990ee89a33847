#pragma once

#include "shared/services/crypto_service.h"
#include "util/json.h"

#include <QTcpSocket>

#include <optional>

namespace tarvex::test {

// A hand-driven peer on a plain socket, speaking the line protocol byte by byte as another
// implementation (a phone) would. Waits spin the event loop, so services in this process run.
class RawPeer
{
public:
    // Connects to the port on 127.0.0.1, from the given loopback address.
    explicit RawPeer(quint16 port, const QHostAddress &from = QHostAddress(QHostAddress::LocalHost));
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void writeRaw(const QByteArray &bytes);
    void writePlain(const Json &message);
    void writeSealed(const Json &message, const QString &sessionKey);
    // The next line without its LF, or nothing when none comes in time.
    std::optional<QByteArray> readLine(int timeoutMs = 5000);
    // The next line opened under the key and parsed.
    std::optional<Json> readSealed(const QString &sessionKey, int timeoutMs = 5000);
    // From now on nothing more is taken from the connection: the other side's writes pile up
    // as they would towards a device that stopped reading.
    void holdReads() { m_socket.setReadBufferSize(1); }
    // Closes this end at once, after what was written.
    void close() { m_socket.flush(); m_socket.disconnectFromHost(); }
    // True when the other side closed the connection within the time.
    bool waitClosed(int timeoutMs = 5000);

private:
    CryptoService m_crypto;
    QTcpSocket m_socket;
};

} // namespace tarvex::test
