// The first line a device sends to this one (its hello, plain JSON), and what follows it, as
// the accepting side of a real ConnectionService on loopback handles them: QR pairing (the
// hello of a device that scanned this device's QR offer), PIN pairing and reconnection.
//
// Input: one flags byte, then lines.
//   bit 0: the PIN approval asked of the user answers yes.
//   bit 1: this harness answers a reconnection challenge with its nonce, as a stored device
//          that knows its session key would.
// The first line is the hello, written as it is. A later line that starts with \x01 is sealed
// here under the QR offer's session key, one with \x02 under the stored device's key; other
// lines are written as they are. A last line end is added when missing.
//
// Checked: a device is paired only through the QR offer it names (with the offer's key) or,
// never here, through a PIN pairing the fuzzer cannot confirm; a connection is registered
// only for a hello that names a known device and answered its challenge; everything else is
// closed within the handshake limits; and nothing stays registered after disconnecting.

#include "support/fuzz_support.h"

#include "shared/services/connection_service.h"
#include "util/async.h"

#include <QTcpSocket>

using namespace tarvex;

namespace {

const QString kSessionId = QStringLiteral("fz12ab34");
const QString kStoredId = QStringLiteral("fz-stored-device");

QCoro::Task<bool> answer(bool approve)
{
    co_return approve;
}

struct Harness
{
    Harness()
    {
        fuzz::initApplication();
        fuzz::Device &d = fuzz::device();
        ConnectionServiceConfig config;
        config.listenAddress = QHostAddress::LocalHost;
        config.listenPort = 0;
        config.helloLimit = std::chrono::milliseconds(200);
        config.pairConfirmLimit = std::chrono::milliseconds(20);
        config.reconnectAckLimit = std::chrono::milliseconds(500);
        config.retryBase = std::chrono::hours(1); // no redial of the stored device in between
        service = new ConnectionService(d.crypto, d.identity, config);
        fuzz::check(service->start().ok(), "the connection service listens");
        service->deviceLookup = [](const QString &id) -> std::optional<tarvex::Device> {
            if (id != kStoredId)
                return std::nullopt;
            return tarvex::Device{kStoredId, QStringLiteral("Stored"), QStringLiteral("linux"),
                                  QStringLiteral("127.0.0.1"), 9, fuzz::fixedKeyText(2),
                                  QDateTime::currentDateTime()};
        };
        service->onPinApproval = [this](QString, QString, std::shared_ptr<PinQuestion>) { return answer(approve); };
        QObject::connect(service, &ConnectionService::devicePaired,
                         [this](const tarvex::Device &d) { paired.push_back(d); });
        QObject::connect(service, &ConnectionService::message, [this](const PeerMessage &) { ++messages; });
    }

    QByteArray sealed(QByteArrayView inner, int key) const
    {
        QByteArray line("{\"enc\":\"");
        fuzz::check(fuzz::device().crypto.seal(inner, fuzz::fixedKey(key), line), "sealing works");
        return line + "\"}";
    }

    ConnectionService *service = nullptr;
    bool approve = false;
    std::vector<tarvex::Device> paired;
    int messages = 0;
};

Harness &harness()
{
    static Harness *only = new Harness(); // kept for the process
    return *only;
}

QByteArrayView trimmed(QByteArrayView line)
{
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.isEmpty() && isSpace(line.front()))
        line = line.sliced(1);
    while (!line.isEmpty() && isSpace(line.back()))
        line.chop(1);
    return line;
}

// The hello as the connection reads it: the first line that is not blank, malformed UTF-8
// replaced.
std::optional<Json> helloOf(const std::vector<QByteArrayView> &lines)
{
    for (QByteArrayView line : lines) {
        const QByteArrayView text = trimmed(line);
        if (!text.isEmpty())
            return parseJsonObject(QString::fromUtf8(text).toUtf8());
    }
    return std::nullopt;
}

// Answers a RECONNECT_CHALLENGE read on the client with its nonce, sealed under the stored key.
void answerChallenges(QTcpSocket &client, const Harness &h, bool answerChallenge)
{
    while (client.canReadLine()) {
        const QByteArray line = client.readLine();
        if (!answerChallenge)
            continue;
        const std::optional<Json> envelope = parseJsonObject(trimmed(line));
        const std::optional<QString> enc = envelope ? jsonString(*envelope, "enc") : std::nullopt;
        if (!enc)
            continue;
        const Result<QByteArray> plain = fuzz::device().crypto.open(enc->toUtf8(), fuzz::fixedKey(2));
        const std::optional<Json> inner = plain ? parseJsonObject(plain.value()) : std::nullopt;
        if (!inner || jsonString(*inner, "type") != QLatin1String("RECONNECT_CHALLENGE"))
            continue;
        const Json *payload = jsonObject(*inner, "payload");
        Json ack = peerMessage("RECONNECT_ACK", Json::object());
        ack["payload"]["nonce"] = payload && payload->contains("nonce") ? payload->at("nonce") : Json();
        client.write(h.sealed(dumpJson(ack), 2) + '\n');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Harness &h = harness();
    h.approve = data[0] & 1;
    const bool answerChallenge = data[0] & 2;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    const std::vector<QByteArrayView> lines = fuzz::split(input, "\n");

    QByteArray bytes;
    for (size_t i = 0; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const bool last = i + 1 == lines.size();
        if (last && line.isEmpty())
            break;
        if (i > 0 && line.startsWith('\x01'))
            bytes += h.sealed(line.sliced(1), 1);
        else if (i > 0 && line.startsWith('\x02'))
            bytes += h.sealed(line.sliced(1), 2);
        else
            bytes += line.toByteArray();
        bytes += '\n';
    }

    h.service->registerPending({kSessionId, fuzz::fixedKeyText(1)});
    h.paired.clear();
    h.messages = 0;
    auto *client = new QTcpSocket();
    client->connectToHost(QHostAddress::LocalHost, h.service->listeningPort());
    fuzz::check(client->waitForConnected(5000), "the service accepts a connection");
    fuzz::resetOnClose(client);
    client->write(bytes);

    const bool settled = fuzz::spinUntil([&] {
        answerChallenges(*client, h, answerChallenge);
        if (client->state() != QAbstractSocket::ConnectedState)
            return true;
        return !h.service->connectedPeerIds().isEmpty() && client->bytesToWrite() == 0
               && fuzz::kernelUnsent(client) == 0;
    }, 5000);
    fuzz::check(settled, "a connection is neither registered nor closed after the handshake limits");
    fuzz::drainEvents();

    const std::optional<Json> hello = helloOf(lines);
    const std::optional<QString> helloId = hello ? jsonString(*hello, "deviceId") : std::nullopt;
    const std::optional<QString> mode = hello && hello->contains("mode") ? jsonString(*hello, "mode")
                                                                         : QStringLiteral("pair");
    const QStringList registered = h.service->connectedPeerIds();
    fuzz::check(h.paired.size() <= 1 && registered.size() <= 1, "one hello made several peers");
    if (!h.paired.empty()) {
        const tarvex::Device &device = h.paired.front();
        fuzz::check(helloId == device.deviceId, "a paired device is not the one the hello names");
        fuzz::check(mode == QLatin1String("pair"), "a device paired other than through a QR offer");
        fuzz::check(jsonString(*hello, "sessionId") == kSessionId
                        && device.sessionKey == fuzz::fixedKeyText(1),
                    "a QR pairing took another offer's place");
    } else if (!registered.isEmpty()) {
        fuzz::check(registered.front() == kStoredId && helloId == kStoredId && answerChallenge
                        && mode && *mode != QLatin1String("pair") && *mode != QLatin1String("pair-pin"),
                    "a reconnection was registered without its stored device and challenge");
    }

    for (const QString &id : registered)
        QCoro::waitFor(h.service->disconnectPeer(id));
    h.service->resetReconnectBackoff();
    h.service->unregisterPending(kSessionId);
    fuzz::check(h.service->connectedPeerIds().isEmpty(), "a peer stays registered after disconnecting");
    client->abort();
    delete client;
    fuzz::drainEvents();
    return 0;
}
