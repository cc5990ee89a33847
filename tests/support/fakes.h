#pragma once

#include "platform/platform.h"

#include <QMap>
#include <QTemporaryDir>

namespace tarvex::test {

// A keychain that can be switched off to behave like a system without one.
class FakeSecureStorage : public platform::SecureStorage
{
public:
    bool available = true;
    QMap<QString, QString> entries;
    int writes = 0;

    QCoro::Task<Result<std::optional<QString>>> read(QString name) override;
    QCoro::Task<Status> write(QString name, QString value) override;
};

class FakeDeviceInfo : public platform::DeviceInfo
{
public:
    QString name = QStringLiteral("Test Computer");
    bool fails = false;
    Result<QString> computerName() override;
};

// Every platform folder inside one temporary folder.
class TempPaths : public platform::PlatformPaths
{
public:
    QTemporaryDir root;
    QString documentsDir() override { return root.filePath(QStringLiteral("documents")); }
    QString applicationSupportDir() override { return root.filePath(QStringLiteral("support")); }
    QString downloadsDir() override { return root.filePath(QStringLiteral("downloads")); }
    QString temporaryDir() override { return root.filePath(QStringLiteral("tmp")); }
};

// A fixed list of interfaces, or a failure to list them.
class FakeNetworkInterfaces : public platform::NetworkInterfaces
{
public:
    QList<platform::InterfaceAddresses> interfaces;
    bool fails = false;
    Result<QList<platform::InterfaceAddresses>> list() override
    {
        if (fails)
            return Result<QList<platform::InterfaceAddresses>>::failure(QStringLiteral("no interfaces"));
        return interfaces;
    }
};

class FakeLifecycle : public platform::AppLifecycle
{
public:
    void set(platform::LifecycleState state) { Q_EMIT stateChanged(state); }
};

} // namespace tarvex::test
