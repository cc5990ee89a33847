#include "app_providers.h"

#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "shared/models/clipboard_item.h"
#include "shared/services/connection_service.h"
#include "shared/services/local_db_service.h"

#include <algorithm>
#include <cmath>

namespace tarvex {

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
    }
    return {};
}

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

QVariant ClipboardHistoryList::value(const ClipboardHistoryRow &row, int role) const
{
    switch (role) {
    case ItemId: return row.id;
    case ContentType: return row.contentType;
    case Text: return row.text;
    case SourceDevice: return row.sourceDevice;
    case CreatedAt: return row.createdAt;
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
    }
    return {};
}

QString statusLabel(TransferStatus status)
{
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

AppProviders::AppProviders(const ServiceProviders &services, QObject *parent)
    : QObject(parent), m_services(services)
{
    LocalDbService *store = m_services.localDbService;
    m_autoSync = store->getSetting(kAutoSync, true);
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
        connect(pairing, &PairingRepository::devicesChanged, this, &AppProviders::reloadPaired);
    reloadPaired();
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
        connect(m_services.clipboardRepository, &ClipboardRepository::changed, this,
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
                             m_connected.contains(d.deviceId)});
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

void AppProviders::reloadHistory()
{
    std::vector<ClipboardHistoryRow> rows;
    for (const ClipboardItem &item : m_services.clipboardRepository->history()) {
        const bool image = item.type() == ClipboardContentType::image;
        rows.push_back({item.id, item.contentType, image ? QString() : item.contentText(),
                        item.sourceDevice.value_or(QString()), item.createdAt});
    }
    m_history.replace(std::move(rows));
}

void AppProviders::reloadSessions()
{
    std::vector<TransferSessionRow> rows;
    for (const TransferSessionPtr &session : m_services.fileTransferService->allSessions()) {
        TransferSessionRow row;
        row.transferId = session->transferId;
        row.outgoing = session->direction == TransferDirection::send;
        row.fileCount = int(session->files.size());
        row.statusLabel = statusLabel(session->status);
        row.progress = std::clamp(session->overallProgress(), 0.0, 1.0);
        row.percent = int(std::lround(row.progress * 100));
        for (const TransferFilePtr &file : std::as_const(session->files))
            row.files << QVariantMap{{QStringLiteral("name"), file->fileName},
                                     {QStringLiteral("progress"), std::clamp(file->progress, 0.0, 1.0)}};
        rows.push_back(std::move(row));
    }
    m_sessions.replace(std::move(rows));
}

QCoro::Task<Status> AppProviders::toggle(bool on)
{
    if (on != m_autoSync) {
        m_autoSync = on;
        Q_EMIT autoSyncChanged();
    }
    co_return m_services.localDbService->setSetting(kAutoSync, on);
}

QCoro::Task<Status> AppProviders::setPath(QString path)
{
    if (path != m_downloadPath) {
        m_downloadPath = path;
        Q_EMIT downloadPathChanged();
    }
    co_return m_services.localDbService->setSetting(kDownloadPath, path);
}

QCoro::Task<Status> AppProviders::reset()
{
    return setPath(QString());
}

} // namespace tarvex
