#include "app_providers.h"

#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "shared/models/clipboard_item.h"
#include "shared/services/connection_service.h"
#include "shared/services/local_db_service.h"
#include "vellum/format.h"

#include <QtEndian>

#include <climits>

#include <algorithm>
#include <cmath>

namespace tarvex {

// Matching is exact and case-sensitive: "ios" gives "smartphone", while "iOS", an empty text or an
// unknown platform gives "devices_other".
QString platformIcon(const QString &platform)
{
    if (platform == QLatin1String("ios") || platform == QLatin1String("android"))
        return QStringLiteral("smartphone");
    if (platform == QLatin1String("windows") || platform == QLatin1String("macos")
        || platform == QLatin1String("linux"))
        return QStringLiteral("computer");
    return QStringLiteral("devices_other");
}

QVariant PairedDeviceList::value(const PairedDeviceRow &row, int role) const
{
    switch (role) {
    case DeviceId: return row.deviceId;
    case DeviceName: return row.deviceName;
    case Platform: return row.platform;
    case PlatformIcon: return platformIcon(row.platform);
    case Address: return row.address;
    case Connected: return row.connected;
    case AutoReceive: return row.autoReceive;
    case ClipboardSync: return row.clipboardSync;
    }
    return {};
}

// Role numbers count from Qt::UserRole + 1 separately in each list: UserRole + 6 is Connected for
// paired devices but no role here, so it gives an invalid QVariant.
QVariant DiscoveredDeviceList::value(const DiscoveredDeviceRow &row, int role) const
{
    switch (role) {
    case DeviceId: return row.deviceId;
    case DeviceName: return row.deviceName;
    case Platform: return row.platform;
    case PlatformIcon: return platformIcon(row.platform);
    case Address: return row.address;
    }
    return {};
}

// An invalid QSize has width and height -1, so that is what ImageWidth and ImageHeight return for
// text rows and for images whose size could not be read.
QVariant ClipboardHistoryList::value(const ClipboardHistoryRow &row, int role) const
{
    switch (role) {
    case ItemId: return row.id;
    case ContentType: return row.contentType;
    case Text: return row.text;
    case SourceDevice: return row.sourceDevice;
    case CreatedAt: return row.createdAt;
    case ImageWidth: return row.imageSize.width();
    case ImageHeight: return row.imageSize.height();
    }
    return {};
}

QVariant TransferSessionList::value(const TransferSessionRow &row, int role) const
{
    switch (role) {
    case TransferId: return row.transferId;
    case Outgoing: return row.outgoing;
    case FileCount: return row.fileCount;
    case StatusLabel: return row.statusLabel;
    case Percent: return row.percent;
    case Progress: return row.progress;
    case Files: return row.files;
    case Removable: return row.removable;
    case Cancellable: return row.cancellable;
    case PeerName: return row.peerName;
    case PeerLine: return row.peerLine;
    case SizeLine: return row.sizeLine;
    case RateLine: return row.rateLine;
    case CurrentFile: return row.currentFile;
    case MoreFiles: return row.moreFiles;
    }
    return {};
}

// The ending is looked at before the status, so a cancelled transfer reads as cancelled whatever
// its status says. Other endings fall through to the status.
QString statusLabel(TransferStatus status, TransferEnding ending)
{
    // An unanswered or withdrawn offer is not one the other person refused.
    if (ending == TransferEnding::unanswered)
        return QStringLiteral("応答なし");
    if (ending == TransferEnding::cancelled)
        return QStringLiteral("キャンセルしました");
    switch (status) {
    case TransferStatus::pending: return QStringLiteral("待機中");
    case TransferStatus::rejected: return QStringLiteral("拒否");
    case TransferStatus::transferring: return QStringLiteral("転送中");
    case TransferStatus::reconnecting: return QStringLiteral("再接続待ち…");
    case TransferStatus::completed: return QStringLiteral("完了");
    case TransferStatus::error: return QStringLiteral("エラー");
    }
    return {};
}

namespace {

// The start of a text: at most kPreviewChars characters, and "…" when it goes on. Only the
// bytes of those characters are decoded.
QString textPreview(const QByteArray &utf8)
{
    qsizetype end = 0;
    for (qsizetype characters = 0; end < utf8.size(); ++end) {
        // A character starts at every byte that is not a continuation byte (10xxxxxx).
        if ((uchar(utf8[end]) & 0xC0) != 0x80 && characters++ == ClipboardHistoryRow::kPreviewChars)
            break;
    }
    if (end == utf8.size())
        return QString::fromUtf8(utf8);
    QString text = QString::fromUtf8(utf8.constData(), end);
    text.append(QChar(0x2026));
    return text;
}
// A long item listed from the store comes cut to its first kilobytes: enough for a preview.
static_assert(vellum::format::kPreviewTextBytes >= 4 * ClipboardHistoryRow::kPreviewChars);

// The size in a PNG's header (signature, then the IHDR chunk: width and height, big-endian),
// from the start of its Base64 text; invalid for anything else.
QSize pngSize(const QByteArray &base64)
{
    constexpr qsizetype kHeaderChars = 32; // 24 bytes
    // Four Base64 characters carry three bytes, so 32 of them give 24: 8 of signature, 4 of chunk
    // length, 4 of chunk type, then 4 each for width and height. That puts the type at offset 12,
    // the width at 16 and the height at 20. The rest of the image is not decoded.
    const QByteArray header = QByteArray::fromBase64(base64.left(kHeaderChars));
    if (header.size() < 24 || !header.startsWith("\x89PNG\r\n\x1a\n") || header.mid(12, 4) != "IHDR")
        return {};
    const auto width = qFromBigEndian<quint32>(header.constData() + 16);
    const auto height = qFromBigEndian<quint32>(header.constData() + 20);
    // QSize holds signed ints, so a larger value would not survive the casts below.
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
        return {};
    return QSize(int(width), int(height));
}

} // namespace

// Content is read according to type: Base64 text for an image, UTF-8 for everything else. An
// absent source device becomes an empty string.
ClipboardHistoryRow ClipboardHistoryList::rowOf(const ClipboardItem &item)
{
    const bool image = item.type() == ClipboardContentType::image;
    return {item.id, item.contentType, image ? QString() : textPreview(item.content),
            item.sourceDevice.value_or(QString()), item.createdAt, image ? pngSize(item.content) : QSize()};
}

bool ClipboardHistoryList::add(const ClipboardItem &item)
{
    // Keys must stay unique because replace() matches rows by them. On false the list is untouched
    // and the caller decides what to do.
    if (std::any_of(m_rows.begin(), m_rows.end(), [&](const ClipboardHistoryRow &r) { return r.id == item.id; }))
        return false;
    const auto before = [&](const ClipboardHistoryRow &row) {
        return row.createdAt > item.createdAt || (row.createdAt == item.createdAt && row.id < item.id);
    };
    // The binary search relies on m_rows already being in this order, including the rows that
    // reloadHistory() takes over as previews() returns them. With rows (12:00, a), (12:00, c),
    // (11:00, d), a new (12:00, b) lands at index 1.
    const int at = int(std::partition_point(m_rows.begin(), m_rows.end(), before) - m_rows.begin());
    beginInsertRows({}, at, at);
    m_rows.insert(m_rows.begin() + at, rowOf(item));
    endInsertRows();
    return true;
}

AppProviders::AppProviders(const ServiceProviders &services, QObject *parent)
    : QObject(parent), m_services(services)
{
    LocalDbService *store = m_services.localDbService;
    m_autoSync = store->getSetting(kAutoSync, true);
    m_keepRunning = store->getSetting(kKeepRunning, false);
    m_startAtLogin = store->getSetting(kStartAtLogin, false);
    m_downloadPath = store->getSetting(kDownloadPath, QString());
    if (ConnectionService *connections = m_services.connectionService) {
        m_connected = connections->connectedPeerIds();
        connect(connections, &ConnectionService::connectedPeers, this, [this](const QStringList &ids) {
            m_connected = ids;
            reloadPaired(); // only the connected flags change: row updates, no reset
            Q_EMIT connectedIdsChanged();
        });
    }
    if (PairingRepository *pairing = m_services.pairingRepository)
        connect(pairing, &PairingRepository::devicesChanged, this, [this] {
            reloadPaired();
            if (m_services.fileTransferService)
                reloadSessions(); // the cards name the devices
        });
    reloadPaired();
    m_clock.start();
    if (FileTransferService *transfers = m_services.fileTransferService) {
        m_sessionsPending.setSingleShot(true);
        m_sessionsPending.setInterval(100);
        connect(&m_sessionsPending, &QTimer::timeout, this, &AppProviders::reloadSessions);
        connect(transfers, &FileTransferService::sessions, this, [this] {
            if (!m_sessionsPending.isActive())
                m_sessionsPending.start();
        });
        reloadSessions();
    }
    if (NetworkScanner *scanner = m_services.networkScanner) {
        connect(scanner, &NetworkScanner::devices, this, &AppProviders::reloadDiscovered);
        reloadDiscovered(scanner->current());
    }
}

ClipboardHistoryList &AppProviders::clipboardHistory()
{
    if (!m_historyWatched && m_services.clipboardRepository) {
        m_historyWatched = true;
        // A new item is one row more, and a clear one change: a long history is not read again.
        connect(m_services.clipboardRepository, &ClipboardRepository::saved, this,
                &AppProviders::addToHistory);
        connect(m_services.clipboardRepository, &ClipboardRepository::cleared, this,
                [this] { m_history.replace({}); });
        // A history still opening when the list was first asked for is read once it has.
        connect(m_services.clipboardRepository, &ClipboardRepository::opened, this,
                &AppProviders::reloadHistory);
        reloadHistory();
    }
    return m_history;
}

void AppProviders::reloadPaired()
{
    std::vector<PairedDeviceRow> rows;
    if (PairingRepository *pairing = m_services.pairingRepository) {
        std::vector<Device> devices = pairing->pairedDevices();
        std::sort(devices.begin(), devices.end(),
                  [](const Device &a, const Device &b) { return a.deviceId < b.deviceId; });
        for (const Device &d : devices)
            rows.push_back({d.deviceId, d.deviceName, d.platform, d.address,
                             m_connected.contains(d.deviceId), pairing->autoReceive(d.deviceId),
                             pairing->clipboardSync(d.deviceId)});
    }
    m_paired.replace(std::move(rows));
}

void AppProviders::reloadDiscovered(const std::vector<DiscoveredDevice> &devices)
{
    std::vector<DiscoveredDeviceRow> rows;
    for (const DiscoveredDevice &d : devices)
        rows.push_back({d.deviceId, d.deviceName, d.platform, d.address});
    m_discovered.replace(std::move(rows));
}

// Uses the repository without a null check: it is reached only through clipboardHistory(), which
// has made that check, and the connections set up there.
void AppProviders::reloadHistory()
{
    std::vector<ClipboardHistoryRow> rows;
    const std::vector<ClipboardItem> items = m_services.clipboardRepository->previews();
    rows.reserve(items.size());
    for (const ClipboardItem &item : items)
        rows.push_back(ClipboardHistoryList::rowOf(item));
    m_history.replace(std::move(rows));
}

void AppProviders::reloadSessions()
{
    std::vector<TransferSessionRow> rows;
    std::map<QString, TransferRate> rates;
    const qint64 now = m_clock.elapsed();
    const PeerNames names(m_paired.rows());
    for (const TransferSessionPtr &session : m_services.fileTransferService->allSessions()) {
        TransferSessionRow row;
        const bool running = session->status == TransferStatus::transferring;
        // One waiting to resume is taken off the list instead (its peer is told as well).
        row.cancellable = running;
        const QString peerName = names.of(session->peerId, session->peerName);
        row.peerName = peerName;
        row.peerLine = (session->direction == TransferDirection::send ? QStringLiteral("→ ") : QStringLiteral("← "))
                     + peerName;
        qint64 done = 0;
        for (const TransferFilePtr &file : std::as_const(session->files))
            done += qint64(std::llround(std::clamp(file->progress, 0.0, 1.0) * double(file->fileSize)));
        const qint64 total = session->totalSize();
        row.sizeLine = formatSize(done) + QStringLiteral(" / ") + formatSize(total);
        if (running) {
            auto rate = m_rates.extract(session->transferId);
            TransferRate tracker = rate ? std::move(rate.mapped()) : TransferRate();
            tracker.note(now, done);
            if (const std::optional<double> speed = tracker.bytesPerSecond()) {
                row.rateLine = formatSize(qint64(*speed)) + QStringLiteral("/s");
                if (const std::optional<qint64> left = tracker.secondsLeft(total - done))
                    row.rateLine += QStringLiteral(" ・ ") + timeLeftText(*left);
            }
            rates.emplace(session->transferId, std::move(tracker));
            if (session->files.size() > 1) {
                for (qsizetype i = 0; i < session->files.size(); ++i) {
                    const TransferFile &file = *session->files.at(i);
                    if (file.status == TransferStatus::transferring) {
                        row.currentFile = QStringLiteral("%1 / %2: ").arg(i + 1).arg(session->files.size())
                                        + file.fileName;
                        break;
                    }
                }
            }
        }
        row.transferId = session->transferId;
        row.outgoing = session->direction == TransferDirection::send;
        row.fileCount = int(session->files.size());
        row.statusLabel = statusLabel(session->status, session->ending);
        row.progress = std::clamp(session->overallProgress(), 0.0, 1.0);
        row.percent = int(std::lround(row.progress * 100));
        row.removable = session->status != TransferStatus::pending
                        && session->status != TransferStatus::transferring;
        const qsizetype shown = std::min(session->files.size(), TransferSessionRow::kCardFiles);
        for (qsizetype i = 0; i < shown; ++i) {
            const TransferFile &file = *session->files.at(i);
            row.files << QVariantMap{{QStringLiteral("name"), file.fileName},
                                     {QStringLiteral("progress"), std::clamp(file.progress, 0.0, 1.0)}};
        }
        row.moreFiles = int(session->files.size() - shown);
        rows.push_back(std::move(row));
    }
    m_rates = std::move(rates); // transfers that stopped running forget their speed
    m_sessions.replace(std::move(rows));
}

// An item saved again may carry a new time and so belong elsewhere in the order. The full reload
// lets replace() work out the move and the changed fields.
void AppProviders::addToHistory(const ClipboardItem &item)
{
    if (!m_history.add(item))
        reloadHistory(); // an item saved again under its id
}

// The member changes before the signal, so a listener reading autoSync() gets the new value. The
// store is written even when the value is unchanged, which lets a repeated call retry a failed
// write. The other setters follow the same pattern.
QCoro::Task<Status> AppProviders::toggle(bool on)
{
    if (on != m_autoSync) {
        m_autoSync = on;
        Q_EMIT autoSyncChanged();
    }
    co_return m_services.localDbService->setSetting(kAutoSync, on);
}

QCoro::Task<Status> AppProviders::setKeepRunning(bool on)
{
    if (on != m_keepRunning) {
        m_keepRunning = on;
        Q_EMIT keepRunningChanged();
    }
    co_return m_services.localDbService->setSetting(kKeepRunning, on);
}

QCoro::Task<Status> AppProviders::setStartAtLogin(bool on)
{
    if (on != m_startAtLogin) {
        m_startAtLogin = on;
        Q_EMIT startAtLoginChanged();
    }
    co_return m_services.localDbService->setSetting(kStartAtLogin, on);
}

// The path is taken by value, so the coroutine owns its copy and does not depend on the caller's
// string.
QCoro::Task<Status> AppProviders::setPath(QString path)
{
    if (path != m_downloadPath) {
        m_downloadPath = path;
        Q_EMIT downloadPathChanged();
    }
    co_return m_services.localDbService->setSetting(kDownloadPath, path);
}

// Not a coroutine itself: it passes on setPath()'s task, so the change signal and the returned
// status are those of setPath(). The empty path is also what the constructor falls back to when
// none is stored.
QCoro::Task<Status> AppProviders::reset()
{
    return setPath(QString());
}

} // namespace tarvex
