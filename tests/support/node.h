#pragma once

#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/connection_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarvex::test {

// One device: its store, identity and connection service listening on a free loopback port.
struct Node
{
    explicit Node(const QString &name, ConnectionServiceConfig config = {}) : deviceInfo(name)
    {
        EXPECT_TRUE(await(store.init()).ok());
        EXPECT_TRUE(await(identity.init()).ok());
        config.listenAddress = QHostAddress::LocalHost;
        config.listenPort = 0;
        service = std::make_unique<ConnectionService>(crypto, identity, config);
        EXPECT_TRUE(service->start().ok());
        service->deviceLookup = [this](const QString &id) -> std::optional<Device> {
            ++lookups;
            lookupTimes.push_back(clock.elapsed());
            if (!stored.contains(id))
                return std::nullopt;
            return stored.value(id);
        };
        QObject::connect(service.get(), &ConnectionService::message,
                         [this](const PeerMessage &m) { received.push_back(m); });
        QObject::connect(service.get(), &ConnectionService::devicePaired,
                         [this](const Device &d) { paired.push_back(d); });
        clock.start();
    }
    ~Node()
    {
        await(service->closeAll());
        await(service->dispose());
        service.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QString id() const { return identity.deviceId(); }
    quint16 port() const { return service->listeningPort(); }
    // This node as the other side sees it in discovery.
    DiscoveredDevice discovered() const
    {
        return {id(), identity.deviceName(), QStringLiteral("linux"), QStringLiteral("127.0.0.1"), {}};
    }
    Device storedAs(const QString &key, quint16 atPort) const
    {
        return {id(), identity.deviceName(), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                atPort, key, QDateTime::currentDateTime()};
    }

    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo deviceInfo;
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, deviceInfo};
    CryptoService crypto;
    std::unique_ptr<ConnectionService> service;
    QMap<QString, Device> stored;
    std::vector<PeerMessage> received;
    std::vector<Device> paired;
    int lookups = 0;
    std::vector<qint64> lookupTimes;
    QElapsedTimer clock;
};

// The configuration of a node that pairs by PIN with the node listening on port.
inline ConnectionServiceConfig forPeer(quint16 port)
{
    ConnectionServiceConfig config;
    config.peerPort = port;
    return config;
}

} // namespace tarvex::test
