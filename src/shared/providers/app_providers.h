#pragma once

#include "shared/models/clipboard_item.h"
#include "shared/models/network_models.h"
#include "shared/models/transfer_file.h"
#include "shared/providers/row_list_model.h"
#include "shared/providers/transfer_rate.h"
#include "shared/providers/service_providers.h"
#include "util/result.h"
#include "shared/services/setting_keys.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <map>

namespace tarvex {

// Icon names (Material icon font) for a device's platform text.
QString platformIcon(const QString &platform);

// The paired devices in ascending id, each with whether it is connected now.
struct PairedDeviceRow
{
    QString deviceId;
    QString deviceName;
    QString platform;
    QString address;
    bool connected = false;
    bool autoReceive = false;
    bool clipboardSync = true;
    const QString &key() const { return deviceId; }
    bool operator==(const PairedDeviceRow &) const = default;
};

class PairedDeviceList : public RowListModel<PairedDeviceRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a shared list")
public:
    enum Role { DeviceId = Qt::UserRole + 1, DeviceName, Platform, PlatformIcon, Address, Connected, AutoReceive, ClipboardSync };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{DeviceId, "deviceId"},         {DeviceName, "deviceName"}, {Platform, "platform"},
                {PlatformIcon, "platformIcon"}, {Address, "address"},       {Connected, "connected"},
                {AutoReceive, "autoReceive"},   {ClipboardSync, "clipboardSync"}};
    }

protected:
    QVariant value(const PairedDeviceRow &row, int role) const override;
};

struct DiscoveredDeviceRow
{
    QString deviceId;
    QString deviceName;
    QString platform;
    QString address;
    const QString &key() const { return deviceId; }
    bool operator==(const DiscoveredDeviceRow &) const = default;
};

class DiscoveredDeviceList : public RowListModel<DiscoveredDeviceRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a shared list")
public:
    enum Role { DeviceId = Qt::UserRole + 1, DeviceName, Platform, PlatformIcon, Address };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{DeviceId, "deviceId"}, {DeviceName, "deviceName"}, {Platform, "platform"},
                {PlatformIcon, "platformIcon"}, {Address, "address"}};
    }

protected:
    QVariant value(const DiscoveredDeviceRow &row, int role) const override;
};

// History rows keep what a list shows, so that a history of thousands of long texts and large
// images costs little memory: the start of each text, and for images no bytes at all (the
// picture is read from the store when its row is shown).
struct ClipboardHistoryRow
{
    // Two lines of text need no more, even in a wide window; a longer text is cut here and
    // ends in "…".
    static constexpr qsizetype kPreviewChars = 400;

    QString id;
    QString contentType;
    QString text; // the start of a text or URL; empty for images
    QString sourceDevice;
    QDateTime createdAt;
    QSize imageSize; // a PNG image's size, read from its header; invalid when unknown
    const QString &key() const { return id; }
    bool operator==(const ClipboardHistoryRow &) const = default;
};

class ClipboardHistoryList : public RowListModel<ClipboardHistoryRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a shared list")
public:
    enum Role {
        ItemId = Qt::UserRole + 1,
        ContentType,
        Text,
        SourceDevice,
        CreatedAt,
        ImageWidth,
        ImageHeight
    };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{ItemId, "itemId"},         {ContentType, "contentType"}, {Text, "text"},
                {SourceDevice, "sourceDevice"}, {CreatedAt, "createdAt"},
                {ImageWidth, "imageWidth"}, {ImageHeight, "imageHeight"}};
    }

    // The row of an item, as a list shows it.
    static ClipboardHistoryRow rowOf(const ClipboardItem &item);
    // Inserts a new item's row where the history's order puts it (newest first, equal times
    // in id order), as one row change. False when a row of that id is listed already.
    bool add(const ClipboardItem &item);

protected:
    QVariant value(const ClipboardHistoryRow &row, int role) const override;
};

// One transfer as its progress card shows it.
struct TransferSessionRow
{
    // A card shows a bar for each of its first files and counts the rest: a transfer of
    // thousands of files is not thousands of rows.
    static constexpr qsizetype kCardFiles = 20;

    QString transferId;
    bool outgoing = true;
    int fileCount = 0;
    QString statusLabel;
    int percent = 0;     // whole-number percentage, 0 to 100
    double progress = 0; // overall, 0 to 1
    QVariantList files;  // {name, progress} per file, in order, the first kCardFiles
    int moreFiles = 0;   // files beyond those
    bool removable = false; // not running: waiting to resume, failed, refused or done
    bool cancellable = false; // running
    QString peerName;
    QString peerLine;     // "→ Pixel" (sending), "← Pixel" (receiving)
    QString sizeLine;     // "12.0 MB / 40.0 MB"
    QString rateLine;     // "5.2 MB/s ・ 残り 6 秒" while it runs
    QString currentFile;  // with several files: "2 / 5: name" of the one running
    const QString &key() const { return transferId; }
    bool operator==(const TransferSessionRow &) const = default;
};

class TransferSessionList : public RowListModel<TransferSessionRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a shared list")
public:
    enum Role { TransferId = Qt::UserRole + 1, Outgoing, FileCount, StatusLabel, Percent, Progress, Files, Removable,
                Cancellable, PeerName, PeerLine, SizeLine, RateLine, CurrentFile, MoreFiles };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{TransferId, "transferId"}, {Outgoing, "outgoing"}, {FileCount, "fileCount"},
                {StatusLabel, "statusLabel"}, {Percent, "percent"},  {Progress, "progress"},
                {Files, "files"}, {Removable, "removable"}, {Cancellable, "cancellable"},
                {PeerName, "peerName"}, {PeerLine, "peerLine"}, {SizeLine, "sizeLine"}, {RateLine, "rateLine"},
                {CurrentFile, "currentFile"}, {MoreFiles, "moreFiles"}};
    }

protected:
    QVariant value(const TransferSessionRow &row, int role) const override;
};

// The label of a transfer's status on its progress card.
QString statusLabel(TransferStatus status, TransferEnding ending = TransferEnding::none);

// What screens watch, turned from the stores and the services' signals: list models and
// values with change signals. Made once by start-up, alive for the whole run.
class AppProviders : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QStringList connectedIds READ connectedIds NOTIFY connectedIdsChanged)
    Q_PROPERTY(bool autoSync READ autoSync NOTIFY autoSyncChanged)
    Q_PROPERTY(bool keepRunning READ keepRunning NOTIFY keepRunningChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(QString downloadPath READ downloadPath NOTIFY downloadPathChanged)
    Q_PROPERTY(tarvex::PairedDeviceList *pairedDevices READ pairedDevicesObject CONSTANT)
    Q_PROPERTY(tarvex::DiscoveredDeviceList *discoveredDevices READ discoveredDevicesObject CONSTANT)
    Q_PROPERTY(tarvex::ClipboardHistoryList *clipboardHistory READ clipboardHistoryObject CONSTANT)
    Q_PROPERTY(tarvex::TransferSessionList *transferSessions READ transferSessionsObject CONSTANT)

public:
    static inline const QString &kAutoSync = settings::kAutoSync;
    static inline const QString &kDownloadPath = settings::kDownloadPath;
    // Closing the window hides it and the application runs on (off unless chosen).
    static inline const QString kKeepRunning = QStringLiteral("keep_running_in_background");
    static inline const QString kStartAtLogin = QStringLiteral("start_at_login");

    explicit AppProviders(const ServiceProviders &services, QObject *parent = nullptr);

    const ServiceProviders &services() const { return m_services; }
    PairedDeviceList &pairedDevices() { return m_paired; }
    DiscoveredDeviceList &discoveredDevices() { return m_discovered; }
    // Made on first use: reading a large history is left to the screen that shows it.
    ClipboardHistoryList &clipboardHistory();
    // Every transfer, outgoing first; progress reaches it at most about ten times a second.
    TransferSessionList &transferSessions() { return m_sessions; }
    QStringList connectedIds() const { return m_connected; }
    bool autoSync() const { return m_autoSync; }
    bool keepRunning() const { return m_keepRunning; }
    bool startAtLogin() const { return m_startAtLogin; }
    QString downloadPath() const { return m_downloadPath; }

    // Set the value at once, then store it; the store's failure is returned (the value stays).
    QCoro::Task<Status> toggle(bool on);
    QCoro::Task<Status> setKeepRunning(bool on);
    QCoro::Task<Status> setStartAtLogin(bool on);
    QCoro::Task<Status> setPath(QString path);
    QCoro::Task<Status> reset();

Q_SIGNALS:
    void connectedIdsChanged();
    void autoSyncChanged();
    void keepRunningChanged();
    void startAtLoginChanged();
    void downloadPathChanged();

private:
    PairedDeviceList *pairedDevicesObject() { return &m_paired; }
    DiscoveredDeviceList *discoveredDevicesObject() { return &m_discovered; }
    ClipboardHistoryList *clipboardHistoryObject() { return &clipboardHistory(); }
    TransferSessionList *transferSessionsObject() { return &m_sessions; }
    void reloadSessions();
    void reloadPaired();
    void reloadHistory();
    void addToHistory(const ClipboardItem &item);
    void reloadDiscovered(const std::vector<DiscoveredDevice> &devices);

    ServiceProviders m_services;
    PairedDeviceList m_paired;
    DiscoveredDeviceList m_discovered;
    ClipboardHistoryList m_history;
    TransferSessionList m_sessions;
    QTimer m_sessionsPending; // gathers the service's many updates into one refresh
    std::map<QString, TransferRate> m_rates; // of the transfers running
    QElapsedTimer m_clock;
    QStringList m_connected;
    bool m_autoSync = true;
    bool m_keepRunning = false;
    bool m_startAtLogin = false;
    QString m_downloadPath;
    bool m_historyWatched = false;
};

} // namespace tarvex
