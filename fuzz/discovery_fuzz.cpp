// Discovery datagrams, sent over loopback UDP to a real NetworkScanner. Whatever arrives, the
// table of devices it keeps must be exactly what the rules make of the datagrams: a datagram
// counts when it is UTF-8, one JSON object, of type DISCOVER or DISCOVER_RESPONSE, names a
// device other than this one and has texts wherever its fields are present; a device seen
// again keeps its place and takes the newest name and platform.
//
// Input: up to 16 datagrams separated by "\n--\n" (which no JSON text contains). A sentinel
// datagram sent after them tells when all were handled.

#include "support/fuzz_support.h"

#include "features/pairing/data/network_scanner.h"
#include "platform/memory/fixed_network_interfaces.h"

#include <QUdpSocket>

using namespace tarvex;

namespace {

constexpr qsizetype kMaxDatagram = 65000; // below what one UDP datagram can carry

struct Harness
{
    Harness()
    {
        fuzz::initApplication();
        QUdpSocket probe; // a free port for the scanners
        fuzz::check(probe.bind(QHostAddress::LocalHost, 0), "a free UDP port");
        port = probe.localPort();
        probe.close();
        fuzz::check(sender.bind(QHostAddress::LocalHost, 0), "the sender binds");
    }
    quint16 port = 0;
    QUdpSocket sender;
    int inputs = 0;
    platform::FixedNetworkInterfaces interfaces;
};

Harness &harness()
{
    static Harness *only = new Harness(); // kept for the process
    return *only;
}

struct Row
{
    QString id;
    QString name;
    QString platform;
};

// The rules, applied to one datagram: the row it records, if any.
std::optional<Row> expectedRow(QByteArrayView datagram, const QString &ownId)
{
    if (!datagram.isValidUtf8())
        return std::nullopt;
    const std::optional<Json> message = parseJsonObject(datagram);
    if (!message)
        return std::nullopt;
    bool bad = false;
    auto field = [&](const char *key) -> std::optional<QString> {
        if (!message->contains(key))
            return std::nullopt;
        const std::optional<QString> text = jsonString(*message, key);
        bad = bad || !text;
        return text;
    };
    const std::optional<QString> type = field("type");
    const std::optional<QString> id = field("deviceId");
    const std::optional<QString> name = field("deviceName");
    const std::optional<QString> platform = field("platform");
    if (bad || !id || *id == ownId
        || (type != QLatin1String("DISCOVER") && type != QLatin1String("DISCOVER_RESPONSE")))
        return std::nullopt;
    return Row{*id, name.value_or(QStringLiteral("Unknown")), platform.value_or(QStringLiteral("unknown"))};
}

void record(std::vector<Row> &table, Row row)
{
    for (Row &existing : table)
        if (existing.id == row.id) {
            existing = std::move(row);
            return;
        }
    table.push_back(std::move(row));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = harness();
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    std::vector<QByteArrayView> datagrams = fuzz::split(input, "\n--\n");
    if (datagrams.size() > 16)
        datagrams.resize(16);

    const QString ownId = fuzz::device().identity.deviceId();
    NetworkScannerConfig config;
    config.udpBindAddress = QHostAddress::LocalHost;
    config.udpPort = h.port;
    config.initialSweepDelay = std::chrono::hours(1);
    config.cleanupPeriod = std::chrono::hours(1);
    auto *scanner = new NetworkScanner(fuzz::device().identity, nullptr, h.interfaces, config);
    QCoro::waitFor(scanner->start());

    std::vector<Row> expected;
    for (QByteArrayView datagram : datagrams) {
        if (datagram.size() > kMaxDatagram)
            continue;
        h.sender.writeDatagram(datagram.toByteArray(), QHostAddress::LocalHost, h.port);
        if (std::optional<Row> row = expectedRow(datagram, ownId))
            record(expected, std::move(*row));
    }
    // A new id each time, so that no datagram of the input can pass for it.
    const QString sentinelId = QStringLiteral("fz-sentinel-%1").arg(++h.inputs);
    h.sender.writeDatagram(dumpJson(Json::object({{"type", "DISCOVER_RESPONSE"},
                                                  {"deviceId", sentinelId.toStdString()},
                                                  {"deviceName", "Sentinel"}})),
                           QHostAddress::LocalHost, h.port);
    record(expected, {sentinelId, QStringLiteral("Sentinel"), QStringLiteral("unknown")});

    const bool handled = fuzz::spinUntil([&] {
        const std::vector<DiscoveredDevice> now = scanner->current();
        return std::any_of(now.begin(), now.end(),
                           [&](const DiscoveredDevice &d) { return d.deviceId == sentinelId; });
    }, 5000);
    fuzz::check(handled, "the scanner did not handle the datagrams (is its port bound?)");

    const std::vector<DiscoveredDevice> table = scanner->current();
    QByteArray detail;
    for (const DiscoveredDevice &d : table)
        detail += d.deviceId.toUtf8() + " | ";
    fuzz::check(table.size() == expected.size(), "the table holds other devices than the rules give",
                detail);
    for (size_t i = 0; i < table.size(); ++i) {
        const DiscoveredDevice &d = table[i];
        const Row &row = expected[i];
        fuzz::check(d.deviceId == row.id && d.deviceName == row.name && d.platform == row.platform
                        && d.address == QLatin1String("127.0.0.1"),
                    "a table row differs from what the rules give", detail);
    }

    QCoro::waitFor(scanner->dispose());
    delete scanner;
    fuzz::drainEvents();
    return 0;
}
