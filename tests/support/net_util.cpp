#include "net_util.h"

#include <QTest>

namespace tarvex::test {

RawPeer::RawPeer(quint16 port, const QHostAddress &from)
{
    m_socket.bind(from);
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    [[maybe_unused]] const bool connected = QTest::qWaitFor(
        [this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
}

void RawPeer::writeRaw(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void RawPeer::writePlain(const Json &message)
{
    writeRaw(dumpJson(message) + '\n');
}

void RawPeer::writeSealed(const Json &message, const QString &sessionKey)
{
    const Result<QString> sealed = m_crypto.encryptString(QString::fromUtf8(dumpJson(message)), sessionKey);
    Json envelope = Json::object();
    envelope["enc"] = jsonText(sealed.value());
    writePlain(envelope);
}

std::optional<QByteArray> RawPeer::readLine(int timeoutMs)
{
    if (!QTest::qWaitFor([this] { return m_socket.canReadLine(); }, timeoutMs))
        return std::nullopt;
    QByteArray line = m_socket.readLine();
    line.chop(1);
    return line;
}

std::optional<Json> RawPeer::readSealed(const QString &sessionKey, int timeoutMs)
{
    const std::optional<QByteArray> line = readLine(timeoutMs);
    const std::optional<Json> envelope = line ? parseJsonObject(*line) : std::nullopt;
    const std::optional<QString> enc = envelope ? jsonString(*envelope, "enc") : std::nullopt;
    if (!enc)
        return std::nullopt;
    const Result<QString> plain = m_crypto.decryptString(*enc, sessionKey);
    return plain ? parseJsonObject(plain.value().toUtf8()) : std::nullopt;
}

bool RawPeer::waitClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] {
        m_socket.readAll();
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
}

} // namespace tarvex::test
