#pragma once

#include "shared/models/device.h"
#include "shared/services/local_db_service.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>

#include <optional>
#include <vector>

namespace tarvex {

class ConnectionService;

// The paired devices, stored in the box "devices". Wired into the connection service, it
// saves every new pairing and answers the service's lookups of stored devices.
class PairingRepository : public QObject
{
    Q_OBJECT
public:
    PairingRepository(ConnectionService &connections, LocalDbService &store);

    // Saves newly paired devices and installs the connection service's device lookup. Only
    // the first call does anything.
    void wireConnectionService();
    bool isWired() const { return m_wired; }

    std::optional<Device> get(const QString &deviceId) const;
    std::vector<Device> pairedDevices() const;
    Status save(const Device &device);
    // Where a device was last seen; kept in memory only, until the record is next saved.
    void rememberAddress(const QString &deviceId, const QString &address);
    // Sets the stored device's name as given; an unknown id changes nothing.
    Status rename(const QString &deviceId, const QString &name);
    // Disconnects the peer first, then deletes its record and its settings.
    QCoro::Task<Status> remove(QString deviceId);

    // Per device, kept in the settings box under the device's own keys (the device record's
    // format stays as it is): offers from it are accepted without asking (off unless chosen),
    // and clipboard values travel to and from it (on unless switched off).
    static inline const QString kAutoReceivePrefix = QStringLiteral("device_auto_receive:");
    static inline const QString kClipboardSyncPrefix = QStringLiteral("device_clipboard_sync:");
    bool autoReceive(const QString &deviceId) const;
    bool clipboardSync(const QString &deviceId) const;
    // An unknown id changes nothing: a setting never outlives its device.
    Status setAutoReceive(const QString &deviceId, bool on);
    Status setClipboardSync(const QString &deviceId, bool on);
    // Stops saving new pairings; the device lookup stays installed.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // The stored devices or their settings changed (a pairing, a rename, a removal, a
    // switch); emitted after the store has written.
    void devicesChanged();

private:
    Status setDeviceSetting(const QString &key, const QString &deviceId, bool on);
    Device withKnownAddress(Device device) const;

    ConnectionService &m_connections;
    LocalDbService &m_store;
    QHash<QString, QString> m_addresses;
    QMetaObject::Connection m_pairedSubscription;
    bool m_wired = false;
};

} // namespace tarvex
