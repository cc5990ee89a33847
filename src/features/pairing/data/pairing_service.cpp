/*
 * Offers two ways to pair. For a QR code, a session with a fresh key is registered as pending with
 * the connection service and returned as a payload to encode. For a PIN, a detached coroutine runs
 * the pairing and reports through a shared queue of states, which the caller reads with next()
 * until it yields nothing.
 */
#include "pairing_service.h"

#include "platform/platform_word.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcPairingService, "tarvex.pairing")

namespace tarvex {

QString QrPayload::encode() const
{
    Json object = Json::object();
    object["deviceId"] = jsonText(deviceId);
    object["deviceName"] = jsonText(deviceName);
    object["platform"] = jsonText(platform);
    object["ip"] = jsonText(ip);
    object["port"] = port;
    object["sessionId"] = jsonText(sessionId);
    object["sessionKey"] = jsonText(sessionKey);
    object["appVersion"] = jsonText(appVersion);
    return QString::fromUtf8(dumpJson(object));
}

// States added after close() are dropped, so a late code cannot follow the final state.
void PinPairingStates::add(PinPairingState state)
{
    if (m_closed)
        return;
    m_queue.push_back(std::move(state));
    Q_EMIT changed();
}

void PinPairingStates::close()
{
    m_closed = true;
    Q_EMIT changed();
}

// Closing does not discard what is queued: remaining states are handed out first, and only then
// comes the empty result that marks the end. The condition is tested again after each wake-up,
// because changed() alone does not promise an entry.
QCoro::Task<std::optional<PinPairingState>> PinPairingStates::next()
{
    while (m_queue.empty() && !m_closed)
        co_await nextEmission(this, &PinPairingStates::changed);
    std::optional<PinPairingState> result;
    if (!m_queue.empty()) {
        result = std::move(m_queue.front());
        m_queue.pop_front();
    }
    co_return result;
}

PairingService::PairingService(const CryptoService &crypto, ConnectionService &connections,
                               const DeviceIdentity &identity,
                               platform::NetworkInterfaces &interfaces)
    : m_crypto(crypto), m_connections(connections), m_identity(identity), m_interfaces(interfaces)
{
}

std::optional<QString> PairingService::chooseLocalIp(const QList<platform::InterfaceAddresses> &list)
{
    std::optional<QString> fallback;
    for (const platform::InterfaceAddresses &interface : list) {
        for (const QString &address : interface.ipv4) {
            if (QHostAddress(address).isLoopback() || address.startsWith(QLatin1String("169.254.")))
                continue;
            if (address.startsWith(QLatin1String("192.168.137."))) {
                if (!fallback)
                    fallback = address;
                continue;
            }
            return address;
        }
    }
    return fallback;
}

std::optional<QString> PairingService::localIp()
{
    Result<QList<platform::InterfaceAddresses>> interfaces = m_interfaces.list();
    if (!interfaces) {
        qCWarning(lcPairingService).noquote()
            << QStringLiteral("ローカルIPアドレスの取得に失敗しました: ") + interfaces.error();
        return std::nullopt;
    }
    return chooseLocalIp(interfaces.value());
}

// Port and address are checked before the session is registered, so a failed call leaves nothing
// pending. After success the caller holds the sessionId that cancel() needs to withdraw it.
std::optional<QrPayload> PairingService::createPairingSession()
{
    const quint16 port = m_connections.listeningPort();
    if (port == 0)
        return std::nullopt; // nobody would answer the scanning peer
    const std::optional<QString> ip = localIp();
    if (!ip)
        return std::nullopt;
    const QString key = m_crypto.generateSessionKey();
    // The first 8 characters are the hex digits before the UUID's first hyphen.
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    m_connections.registerPending({sessionId, key});
    return QrPayload{m_identity.deviceId(), m_identity.deviceName(),
                     QLatin1String(platform::kPlatformWord), *ip, port, sessionId, key,
                     QLatin1String(wire::kAppVersion)};
}

void PairingService::cancel(const QString &sessionId)
{
    m_connections.unregisterPending(sessionId);
}

namespace {

// Runs one PIN pairing and reports its end on the states. The callback is made by the caller:
// lambdas made inside coroutines are best avoided with g++ 12.
QCoro::Task<void> runPinPairing(ConnectionService &connections, DiscoveredDevice target,
                                std::shared_ptr<PinPairingStates> states,
                                std::shared_ptr<OneShot<bool>> cancel,
                                std::function<void(QString)> onCode)
{
    const std::optional<Device> paired =
        co_await connections.pairWithPin(std::move(target), std::move(cancel), std::move(onCode));
    // The final state must be added before close(), which would otherwise cause it to be dropped.
    // A cancelled pairing has no phase of its own here: without a paired device the end is failed.
    PinPairingState end;
    end.phase = paired ? PinPairingPhase::success : PinPairingPhase::failed;
    states->add(std::move(end));
    states->close();
}

} // namespace

PairingService::PinPairing PairingService::startPinPairing(DiscoveredDevice device)
{
    auto states = std::make_shared<PinPairingStates>();
    auto cancelSignal = std::make_shared<OneShot<bool>>();
    // Queued before the coroutine is launched, so connecting is the first state the caller reads.
    states->add({PinPairingPhase::connecting, {}});
    auto onCode = [states](QString code) {
        states->add({PinPairingPhase::awaitingApproval, std::move(code)});
    };
    launch(runPinPairing(m_connections, std::move(device), states, cancelSignal, onCode));
    // The cancel function shares ownership of the signal, so it stays callable after the pairing
    // has ended. It does not close the states; runPinPairing() does that once pairWithPin()
    // returns.
    return {states, [cancelSignal] { cancelSignal->complete(true); }};
}

} // namespace tarvex
