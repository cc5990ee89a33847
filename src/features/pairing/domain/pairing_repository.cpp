/*
 * Keeps the paired devices' records and their two switches in the local store, and lays the
 * addresses seen since on top of the records when they are read. Pairings arrive through a signal
 * once wireConnectionService() has run, and go through save() like a rename does. Reads take the
 * stored record and put the remembered address in its place, so the store itself changes only on a
 * save, a switch or a removal.
 */
#include "pairing_repository.h"

#include "shared/services/connection_service.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPairing, "tarvex.pairing")

namespace tarvex {

PairingRepository::PairingRepository(ConnectionService &connections, LocalDbService &store)
    : m_connections(connections), m_store(store)
{
}

void PairingRepository::wireConnectionService()
{
    // A connection to a lambda cannot be made unique by Qt, so without this flag a second call
    // would save every pairing twice.
    if (m_wired)
        return;
    m_wired = true;
    m_pairedSubscription = connect(&m_connections, &ConnectionService::devicePaired, this,
                                   [this](const Device &device) {
                                       if (Status saved = save(device); !saved)
                                           qCWarning(lcPairing).noquote() << saved.error();
                                   });
    // dispose() leaves this connection in place while clearing the flag, so wiring again needs the
    // unique connection to avoid a duplicate.
    connect(&m_connections, &ConnectionService::deviceAddressSeen, this,
            &PairingRepository::rememberAddress, Qt::UniqueConnection);
    // The lambda captures this object, which therefore has to outlive every lookup made through
    // it.
    m_connections.deviceLookup = [this](const QString &deviceId) { return get(deviceId); };
}

Device PairingRepository::withKnownAddress(Device device) const
{
    device.address = m_addresses.value(device.deviceId, device.address);
    return device;
}

std::optional<Device> PairingRepository::get(const QString &deviceId) const
{
    const std::optional<vellum::Value> value = m_store.deviceBox().get(deviceId);
    const Device *device = value ? value->as<Device>() : nullptr;
    return device ? std::optional<Device>(withKnownAddress(*device)) : std::nullopt;
}

std::vector<Device> PairingRepository::pairedDevices() const
{
    std::vector<Device> devices;
    for (const vellum::Value &value : m_store.deviceBox().values())
        if (const Device *device = value.as<Device>())
            devices.push_back(withKnownAddress(*device));
    return devices;
}

Status PairingRepository::save(const Device &device)
{
    // The record being saved now decides the address; an older sighting left here would go on
    // hiding it.
    m_addresses.remove(device.deviceId);
    Status written = m_store.deviceBox().put(device.deviceId, vellum::Value::record(device));
    if (written)
        Q_EMIT devicesChanged();
    return written;
}

Status PairingRepository::rename(const QString &deviceId, const QString &name)
{
    // get() fills in the last seen address, so a rename also writes that address to the store.
    std::optional<Device> device = get(deviceId);
    if (!device)
        return Status::success();
    device->deviceName = name;
    return save(*device);
}

// The id is taken by value because the coroutine may suspend during the disconnect, when a
// caller's reference could already be gone.
QCoro::Task<Status> PairingRepository::remove(QString deviceId)
{
    co_await m_connections.disconnectPeer(deviceId);
    m_addresses.remove(deviceId);
    Status removed = m_store.deviceBox().remove(deviceId);
    // The settings go after the record: a failure in between leaves settings without a device,
    // which nothing reads, never a device that lost its settings.
    for (const QString &prefix : {kAutoReceivePrefix, kClipboardSyncPrefix})
        if (removed && m_store.settingsBox().get(prefix + deviceId))
            removed = m_store.settingsBox().remove(prefix + deviceId);
    if (removed)
        Q_EMIT devicesChanged();
    co_return removed;
}

bool PairingRepository::autoReceive(const QString &deviceId) const
{
    return m_store.getSetting(kAutoReceivePrefix + deviceId, false);
}

bool PairingRepository::clipboardSync(const QString &deviceId) const
{
    // The device box is not consulted, so an id without a record reads as on too.
    return m_store.getSetting(kClipboardSyncPrefix + deviceId, true);
}

Status PairingRepository::setAutoReceive(const QString &deviceId, bool on)
{
    return setDeviceSetting(kAutoReceivePrefix, deviceId, on);
}

Status PairingRepository::setClipboardSync(const QString &deviceId, bool on)
{
    return setDeviceSetting(kClipboardSyncPrefix, deviceId, on);
}

Status PairingRepository::setDeviceSetting(const QString &prefix, const QString &deviceId, bool on)
{
    // An unknown id reports success without a signal, so callers cannot tell it from a written
    // switch.
    if (!m_store.deviceBox().get(deviceId))
        return Status::success();
    Status written = m_store.setSetting(prefix + deviceId, on);
    if (written)
        Q_EMIT devicesChanged();
    return written;
}

QCoro::Task<void> PairingRepository::dispose()
{
    disconnect(m_pairedSubscription);
    // Lets a later wireConnectionService() subscribe to new pairings again.
    m_wired = false;
    co_return;
}

// Neither writes nor emits devicesChanged(): the address shows up at the next read.
void PairingRepository::rememberAddress(const QString &deviceId, const QString &address)
{
    m_addresses.insert(deviceId, address);
}

} // namespace tarvex
