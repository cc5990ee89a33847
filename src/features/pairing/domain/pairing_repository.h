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
    // Disconnects the peer first, then deletes its record.
    QCoro::Task<Status> remove(QString deviceId);
    // Stops saving new pairings; the device lookup stays installed.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // The stored devices changed (a pairing, a rename, a removal); emitted after the store
    // has written.
    void devicesChanged();

private:
    Device withKnownAddress(Device device) const;

    ConnectionService &m_connections;
    LocalDbService &m_store;
    QHash<QString, QString> m_addresses;
    QMetaObject::Connection m_pairedSubscription;
    bool m_wired = false;
};

} // namespace tarvex
