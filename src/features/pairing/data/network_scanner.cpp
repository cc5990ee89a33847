/*
 * Peers reach one table by two routes. DNS-SD services are queued, resolved one at a time and
 * recorded; UDP datagrams are parsed, answered when they ask for an answer, and recorded from
 * their sender address. Both routes end in record(), which stamps the time and emits devices(),
 * the same signal a probe waits on for its answer. Timers drive the rest: one delayed sweep if no
 * peer was resolved by then, and a periodic cleanup that drops entries not seen lately. start()
 * arms all this, and stop() must run before start() has any effect again.
 */
#include "network_scanner.h"

#include "platform/platform_word.h"
#include "shared/models/wire_types.h"
#include "shared/services/device_identity.h"
#include "util/async.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcScanner, "tarvex.discovery")

namespace tarvex {

namespace {
void logLine(const char *sentence, const QString &error)
{
    qCWarning(lcScanner).noquote() << QString::fromUtf8(sentence) + error;
}
} // namespace

// The identity, the DNS-SD backend and the interface list are kept by reference or pointer and not
// owned, so they must outlive the scanner. Nothing runs until start() arms the timers.
NetworkScanner::NetworkScanner(const DeviceIdentity &identity, platform::DnsSd *dnsSd,
                               platform::NetworkInterfaces &interfaces, NetworkScannerConfig config)
    : m_identity(identity), m_dnsSd(dnsSd), m_interfaces(interfaces), m_config(config)
{
    m_initialSweep.setSingleShot(true);
    m_resolveTimeout.setSingleShot(true);
    connect(&m_initialSweep, &QTimer::timeout, this, [this] { launch(startUdpUnicastScan()); });
    connect(&m_cleanup, &QTimer::timeout, this, &NetworkScanner::cleanup);
    connect(&m_sweep, &QTimer::timeout, this, &NetworkScanner::onSweepTick);
    connect(&m_resolveTimeout, &QTimer::timeout, this, &NetworkScanner::settleResolve);
}

NetworkScanner::~NetworkScanner() = default;

// Peers read these keys in their own handleDatagram(), which drops a message without deviceId or
// with a field that is not a text, so key names and value types are part of the protocol.
QByteArray NetworkScanner::datagram(const char *type) const
{
    Json message = Json::object();
    message["type"] = type;
    message["deviceId"] = jsonText(m_identity.deviceId());
    message["deviceName"] = jsonText(m_identity.deviceName());
    message["platform"] = platform::kPlatformWord;
    message["version"] = wire::kAppVersion;
    return dumpJson(message);
}

// The limit covers key, "=" and value together. With key "nm", 3 bytes are taken and 508 remain: a
// name of 200 three-byte characters is cut to 169, giving 510 bytes, since 170 would give 513. The
// size is measured again after each cut because characters differ in UTF-8 length. If the key
// alone is too long, the loop ends with an empty value.
QByteArray NetworkScanner::txtAttribute(const QString &key, const QString &value)
{
    QString shortened = value;
    QByteArray attribute = (key + QLatin1Char('=') + shortened).toUtf8();
    while (attribute.size() > kMaxTxtAttributeBytes && !shortened.isEmpty()) {
        // One character at a time, never half of a surrogate pair.
        const bool pair = shortened.size() >= 2 && shortened.back().isLowSurrogate()
                          && shortened.at(shortened.size() - 2).isHighSurrogate();
        shortened.chop(pair ? 2 : 1);
        attribute = (key + QLatin1Char('=') + shortened).toUtf8();
    }
    return attribute;
}

std::optional<QString> NetworkScanner::localSubnetPrefix(const QList<platform::InterfaceAddresses> &list)
{
    for (const platform::InterfaceAddresses &interface : list) {
        for (const QString &address : interface.ipv4) {
            const QStringList parts = address.split(QLatin1Char('.'));
            if (QHostAddress(address).isLoopback() || address.startsWith(QLatin1String("169.254."))
                || parts.size() != 4)
                continue;
            return parts.mid(0, 3).join(QLatin1Char('.'));
        }
    }
    return std::nullopt;
}

QCoro::Task<void> NetworkScanner::start()
{
    if (m_started)
        co_return;
    // Set before anything is started, so a repeated call returns above without a second socket or
    // announcement. stop() clears it.
    m_started = true;
    startDnsSd();
    startUdp();
    m_initialSweep.start(m_config.initialSweepDelay);
    m_cleanup.start(m_config.cleanupPeriod);
}

void NetworkScanner::startDnsSd()
{
    if (!m_dnsSd)
        return;
    // DNS-SD failures are silent: UDP discovery still works without it.
    platform::DnsSdService service;
    service.name = m_identity.deviceId();
    service.type = kServiceType;
    service.port = m_config.tcpPort;
    const std::pair<const char *, QString> attributes[] = {
        {"id", m_identity.deviceId()}, {"nm", m_identity.deviceName()},
        {"pl", QLatin1String(platform::kPlatformWord)}, {"v", QLatin1String(wire::kAppVersion)}};
    // txtAttribute() is used here for its length limit only. The service takes key and value
    // apart, so the "key=" prefix is cut off again: "nm=Anna" loses its first 3 characters and
    // leaves "Anna".
    for (const auto &[key, value] : attributes) {
        const QString text = QString::fromUtf8(txtAttribute(QLatin1String(key), value));
        service.txt.append({QLatin1String(key), text.mid(int(qstrlen(key)) + 1)});
    }
    // A failed announcement leaves m_announcement null, which isAnnounced() reports, and browsing
    // is still tried: this device can then find others by DNS-SD without being found that way.
    if (auto announcement = m_dnsSd->announce(service))
        m_announcement = std::move(announcement.value());
    auto browse = m_dnsSd->browse(kServiceType);
    if (!browse)
        return;
    m_browse = std::move(browse.value());
    connect(m_browse.get(), &platform::DnsSdBrowse::found, this, &NetworkScanner::onFound);
    connect(m_browse.get(), &platform::DnsSdBrowse::resolved, this, &NetworkScanner::onResolved);
    connect(m_browse.get(), &platform::DnsSdBrowse::lost, this, &NetworkScanner::onLost);
}

void NetworkScanner::startUdp()
{
    auto *socket = new QUdpSocket(this);
    // ShareAddress lets other sockets bind the same address and port. When the bind fails, m_udp
    // stays null, so sweeps and answers send nothing and a probe reports notListening, while
    // DNS-SD goes on.
    if (!socket->bind(m_config.udpBindAddress, m_config.udpPort, QUdpSocket::ShareAddress)) {
        logLine("UDPレシーバーの起動に失敗しました: ", socket->errorString());
        delete socket;
        return;
    }
    // A TTL of 1 keeps the datagrams on the local link, as a router will not forward them.
    // SO_BROADCAST is needed because a swept host number can be a broadcast address on a subnet
    // smaller than /24, and the system refuses such a send without it. Both options need the
    // descriptor that bind() has created.
    const int ttl = 1;
    const int on = 1;
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    m_udp = socket;
    connect(socket, &QUdpSocket::readyRead, this, &NetworkScanner::onDatagrams);
    // The comparison matters after stop() and a quick start(): the old socket is deleted later,
    // and its end must not clear the pointer to the new one.
    connect(socket, &QObject::destroyed, this, [this, socket] {
        if (m_udp == socket)
            m_udp = nullptr;
    });
}

void NetworkScanner::onDatagrams()
{
    // m_udp is tested again on each pass because handling a datagram emits devices() and runs a
    // callback, and either may lead to stop(). The loop empties the socket, since readyRead is not
    // emitted again while a datagram is left unread.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (datagram.isValid())
            handleDatagram(datagram.data(), datagram.senderAddress());
    }
}

// Checks run from cheap to specific, and a datagram that fails one is dropped without a log entry.
// An absent name or platform gets a default, but an absent deviceId ends the handling, because the
// table is keyed by it.
void NetworkScanner::handleDatagram(const QByteArray &data, const QHostAddress &sender)
{
    if (!QByteArrayView(data).isValidUtf8())
        return;
    const std::optional<Json> message = parseJsonObject(data);
    if (!message)
        return;
    // A field that is present must be a text; otherwise the datagram is dropped.
    auto field = [&](const char *key, bool &bad) -> std::optional<QString> {
        if (!message->contains(key))
            return std::nullopt;
        std::optional<QString> text = jsonString(*message, key);
        bad = bad || !text;
        return text;
    };
    bool bad = false;
    const std::optional<QString> type = field("type", bad);
    const std::optional<QString> deviceId = field("deviceId", bad);
    // This device's own datagrams come back too, for example when the sweep reaches its own
    // address; the id filters them out.
    if (bad || !deviceId || *deviceId == m_identity.deviceId())
        return;
    if (!m_clock.isValid())
        m_clock.start();
    // Counted before the type is looked at, so the diagnosis sees that traffic arrives even if the
    // message is not used further. Times older than 60000 ms are then dropped from the front: at
    // 75000, entries below 15000 go. The deque is in time order, so the front is the oldest.
    m_othersHeardAt.push_back(m_clock.elapsed());
    while (m_othersHeardAt.size() > 1 && m_othersHeardAt.front() < m_clock.elapsed() - 60000)
        m_othersHeardAt.pop_front();
    // A DISCOVER is answered and also recorded below, so one exchange makes both devices known to
    // each other. A response is recorded but never answered, otherwise two devices would keep
    // replying to one another.
    if (type == QLatin1String(wire::kDiscover))
        sendResponse(sender);
    else if (type != QLatin1String(wire::kDiscoverResponse))
        return;
    const std::optional<QString> name = field("deviceName", bad);
    const std::optional<QString> platformWord = field("platform", bad);
    if (bad)
        return;
    bool isV4 = false;
    const QString address = QHostAddress(sender.toIPv4Address(&isV4)).toString();
    record(*deviceId, name.value_or(QStringLiteral("Unknown")), isV4 ? address : sender.toString(),
           platformWord.value_or(QStringLiteral("unknown")));
}

void NetworkScanner::sendResponse(const QHostAddress &to)
{
    if (!m_udp)
        return;
    // The answer goes to the configured port, not to the port the question came from, so both
    // devices must use the same udpPort.
    if (m_udp->writeDatagram(datagram(wire::kDiscoverResponse), to, m_config.udpPort) < 0)
        logLine("UDP探索応答の送信に失敗しました: ", m_udp->errorString());
}

// Only prepares the sweep: the coroutine ends before the first datagram leaves, and
// sweepFinished() tells when the last host is done. When it returns early, because a peer is known
// or no usable address exists, that signal does not come.
QCoro::Task<void> NetworkScanner::startUdpUnicastScan()
{
    if (m_mdnsFound)
        co_return;
    Result<QList<platform::InterfaceAddresses>> interfaces = m_interfaces.list();
    if (!interfaces) {
        logLine("ローカルサブネットの取得に失敗しました: ", interfaces.error());
        co_return;
    }
    const std::optional<QString> prefix = localSubnetPrefix(interfaces.value());
    if (!prefix)
        co_return;
    m_sweepPrefix = *prefix;
    m_sweepDatagram = datagram(wire::kDiscover);
    m_sweepHost = 1;
    m_sweep.start(m_config.sweepPacing); // a new sweep replaces one in progress
}

// One host per tick, from 1 to 254; the tick after that ends the sweep. At the default pacing of 5
// ms that takes about 1.3 s. Without a socket the counter still advances, so sweepFinished() is
// emitted all the same.
void NetworkScanner::onSweepTick()
{
    if (m_sweepHost > 254) {
        m_sweep.stop();
        Q_EMIT sweepFinished();
        return;
    }
    if (m_udp) {
        const QHostAddress target(m_sweepPrefix + QLatin1Char('.') + QString::number(m_sweepHost));
        if (m_udp->writeDatagram(m_sweepDatagram, target, m_config.udpPort) < 0)
            logLine("UDPユニキャストパケットの送信に失敗しました: ", m_udp->errorString());
    }
    ++m_sweepHost;
}

void NetworkScanner::onFound(const platform::DnsSdService &service)
{
    m_resolveQueue.enqueue(service);
    drainResolveQueue();
}

// Starts the next resolve only when none is under way. Each one ends in settleResolve(), by its
// answer or by the timeout, and that calls back here for the next entry.
void NetworkScanner::drainResolveQueue()
{
    if (m_resolving || m_resolveQueue.isEmpty())
        return;
    m_resolving = true;
    const platform::DnsSdService next = m_resolveQueue.dequeue();
    if (m_browse)
        m_browse->resolve(next);
    m_resolveTimeout.start(m_config.resolveLimit); // a silent resolve must not block the queue
}

void NetworkScanner::settleResolve()
{
    if (!m_resolving)
        return;
    m_resolveTimeout.stop();
    m_resolving = false;
    drainResolveQueue();
}

void NetworkScanner::onResolved(const platform::DnsSdService &service)
{
    // Settled before the checks, so that an answer rejected below still lets the queue move on.
    settleResolve();
    if (!service.hasAttribute(QStringLiteral("id")))
        return;
    const QString deviceId = service.attribute(QStringLiteral("id"));
    if (deviceId == m_identity.deviceId() || service.addresses.isEmpty())
        return;
    // Holds back later sweeps until stop() resets it; a sweep already running goes on to its end.
    m_mdnsFound = true;
    m_initialSweep.stop();
    m_dnsSdLive.insert(deviceId);
    auto attributeOr = [&](const char *key, const char *fallback) {
        const QString k = QLatin1String(key);
        return service.hasAttribute(k) ? service.attribute(k) : QLatin1String(fallback);
    };
    record(deviceId, attributeOr("nm", "Unknown"), service.addresses.first(), attributeOr("pl", "unknown"));
}

// Removes the device at once instead of waiting for it to go stale. If it still sends UDP
// datagrams, the next one lists it again.
void NetworkScanner::onLost(const platform::DnsSdService &service)
{
    if (!service.hasAttribute(QStringLiteral("id")))
        return;
    const QString deviceId = service.attribute(QStringLiteral("id"));
    m_dnsSdLive.remove(deviceId);
    std::erase_if(m_table, [&](const DiscoveredDevice &d) { return d.deviceId == deviceId; });
    Q_EMIT devices(m_table);
}

// The device id is the key: a peer seen by both routes, or at a new address, replaces its entry
// instead of adding one. The fresh time is what cleanup() and a waiting probe go by.
void NetworkScanner::record(const QString &deviceId, const QString &name, const QString &address,
                            const QString &platformWord)
{
    DiscoveredDevice device{deviceId, name, platformWord, address, QDateTime::currentDateTime()};
    const auto it = std::find_if(m_table.begin(), m_table.end(),
                                 [&](const DiscoveredDevice &d) { return d.deviceId == deviceId; });
    if (it != m_table.end())
        *it = device; // keeps its place
    else
        m_table.push_back(device);
    Q_EMIT devices(m_table);
    if (onPairedDeviceSeen)
        onPairedDeviceSeen(deviceId, address);
}

std::optional<QHostAddress> NetworkScanner::parseIPv4(const QString &text)
{
    static const QRegularExpression dotted(
        QRegularExpression::anchoredPattern(QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})")));
    const QRegularExpressionMatch match = dotted.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    quint32 value = 0;
    for (int part = 1; part <= 4; ++part) {
        const int number = match.captured(part).toInt();
        if (number > 255)
            return std::nullopt;
        value = (value << 8) | quint32(number);
    }
    const QHostAddress address(value);
    if (value == 0 || value == 0xffffffffu || address.isMulticast())
        return std::nullopt;
    return address;
}

// The clock starts with the first datagram from another device, so an invalid clock means none was
// heard. At 90000 ms with a one-minute window, times 30000 and 80000 count and 20000 does not.
int NetworkScanner::datagramsFromOthers(std::chrono::milliseconds window) const
{
    if (!m_clock.isValid())
        return 0;
    const qint64 since = m_clock.elapsed() - window.count();
    return int(std::count_if(m_othersHeardAt.begin(), m_othersHeardAt.end(),
                             [since](qint64 at) { return at >= since; }));
}

// An address where this device's own socket would get the datagram.
bool NetworkScanner::isOwnAddress(const QHostAddress &address) const
{
    if (address == m_config.udpBindAddress)
        return true;
    if (address.isLoopback()) // every loopback address reaches a socket bound to all of them
        return m_config.udpBindAddress == QHostAddress(QHostAddress::AnyIPv4)
            || m_config.udpBindAddress == QHostAddress(QHostAddress::Any);
    // If the interfaces cannot be listed, the address counts as foreign. A probe of this device
    // then ends as noAnswer, since its own datagrams are ignored.
    const Result<QList<platform::InterfaceAddresses>> interfaces = m_interfaces.list();
    if (!interfaces)
        return false;
    for (const platform::InterfaceAddresses &interface : interfaces.value())
        for (const QString &own : interface.ipv4)
            if (QHostAddress(own) == address)
                return true;
    return false;
}

QCoro::Task<NetworkScanner::ProbeResult> NetworkScanner::probeAddress(QString text)
{
    const std::optional<QHostAddress> target = parseIPv4(text);
    if (!target)
        co_return ProbeResult{ProbeOutcome::invalidAddress, std::nullopt};
    if (isOwnAddress(*target))
        co_return ProbeResult{ProbeOutcome::ownAddress, std::nullopt};
    if (!m_udp)
        co_return ProbeResult{ProbeOutcome::notListening, std::nullopt};
    const QString address = target->toString();
    // devices() carries the whole table, so an older entry for this address could pass for an
    // answer. Only one seen at or after this moment counts.
    const QDateTime since = QDateTime::currentDateTime();
    auto answer = std::make_shared<OneShot<std::optional<DiscoveredDevice>>>();
    QObject context; // the listening ends with this wait
    connect(this, &NetworkScanner::devices, &context, [answer, address, since](const std::vector<DiscoveredDevice> &list) {
        for (const DiscoveredDevice &device : list)
            if (device.address == address && device.lastSeen >= since)
                answer->complete(device);
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &context, [answer] { answer->complete(std::nullopt); });
    deadline.start(m_config.probeWait);
    // Sent after the listener and the deadline are in place. A failed send is only logged, and the
    // deadline then ends the wait with noAnswer.
    if (m_udp->writeDatagram(datagram(wire::kDiscover), *target, m_config.udpPort) < 0)
        logLine("UDPユニキャストパケットの送信に失敗しました: ", m_udp->errorString());
    // The scanner may be destroyed during the wait, so members are touched afterwards only if it
    // still exists.
    const QPointer<NetworkScanner> self(this);
    const std::optional<DiscoveredDevice> device = co_await answer->wait();
    if (!self || !device)
        co_return ProbeResult{ProbeOutcome::noAnswer, std::nullopt};
    m_probed.insert(address);
    co_return ProbeResult{ProbeOutcome::found, device};
}

void NetworkScanner::cleanup()
{
    // Answers arrive after this pass and count for the next. With the defaults, one answer every
    // 10 s stays within the 15 s limit.
    if (m_udp && !m_probed.isEmpty()) {
        const QByteArray discover = datagram(wire::kDiscover);
        for (const QString &address : std::as_const(m_probed))
            m_udp->writeDatagram(discover, QHostAddress(address), m_config.udpPort);
    }
    // Once DNS-SD has found peers no sweeps refresh them; a service still announced counts as
    // seen, otherwise a present device would drop out of the list after 15 s.
    const QDateTime now = QDateTime::currentDateTime();
    for (DiscoveredDevice &device : m_table)
        if (m_dnsSdLive.contains(device.deviceId))
            device.lastSeen = now;
    // Staleness is checked only when the timer fires: with the defaults, a device last seen 9 s
    // before one pass survives it and goes at the next, at 19 s.
    const QDateTime oldest = now.addMSecs(-m_config.staleAfter.count());
    std::erase_if(m_table, [&](const DiscoveredDevice &d) { return d.lastSeen < oldest; });
    Q_EMIT devices(m_table);
}

QCoro::Task<void> NetworkScanner::stop()
{
    m_initialSweep.stop();
    m_cleanup.stop();
    m_sweep.stop();
    m_resolveTimeout.stop();
    m_resolveQueue.clear();
    // Left set, this would keep drainResolveQueue() from resolving anything after a restart.
    m_resolving = false;
    m_browse.reset();
    m_announcement.reset();
    if (m_udp) {
        m_udp->close();
        // Deleted later because stop() may be reached from a handler of this socket's own signal.
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    m_mdnsFound = false;
    m_dnsSdLive.clear();
    // The table is emptied without a devices() signal. m_probed is kept, so addresses that once
    // answered are asked again after a restart.
    m_table.clear();
    m_started = false;
    co_return;
}

QCoro::Task<void> NetworkScanner::dispose()
{
    co_await stop();
}

} // namespace tarvex
