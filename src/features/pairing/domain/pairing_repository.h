#pragma once

#include "shared/models/device.h"
#include "shared/services/local_db_service.h"

#include <QCoroTask>

#include <optional>
#include <vector>

namespace tarvex {

class ConnectionService;

// The paired devices, read from the box "devices". Until pairing is built, nothing is ever
// saved here; wiring and disposal are no-ops.
class PairingRepository
{
public:
    PairingRepository(ConnectionService &connections, LocalDbService &store)
        : m_connections(connections), m_store(store)
    {
    }

    void wireConnectionService() { m_wired = true; }
    bool isWired() const { return m_wired; }

    std::optional<Device> get(const QString &deviceId) const
    {
        const std::optional<vellum::Value> value = m_store.deviceBox().get(deviceId);
        const Device *device = value ? value->as<Device>() : nullptr;
        return device ? std::optional<Device>(*device) : std::nullopt;
    }

    std::vector<Device> pairedDevices() const
    {
        std::vector<Device> devices;
        for (const vellum::Value &value : m_store.deviceBox().values())
            if (const Device *device = value.as<Device>())
                devices.push_back(*device);
        return devices;
    }

    QCoro::Task<void> dispose() { co_return; }

private:
    [[maybe_unused]] ConnectionService &m_connections;
    LocalDbService &m_store;
    bool m_wired = false;
};

} // namespace tarvex
