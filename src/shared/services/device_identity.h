#pragma once

#include "platform/device_info.h"
#include "util/result.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tarvex {

class LocalDbService;

// This installation's stable device id (a UUID v4) and its display name, kept in the settings
// "device_id" and "device_name". Both are set once init() has completed.
class DeviceIdentity : public QObject
{
    Q_OBJECT
public:
    static inline const QString kDeviceIdKey = QStringLiteral("device_id");
    static inline const QString kDeviceNameKey = QStringLiteral("device_name");

    DeviceIdentity(LocalDbService &store, platform::DeviceInfo &deviceInfo);

    // Loads or creates the id and the name and writes both back.
    QCoro::Task<Status> init();
    // Sets and stores a new name. Peers learn it the next time this device introduces itself.
    QCoro::Task<Status> setName(QString name);

    const QString &deviceId() const;
    const QString &deviceName() const;

    // "Tarvex (<platform>)": the name used when the computer's name cannot be had.
    static QString fallbackName();

Q_SIGNALS:
    // A new name was set and stored.
    void nameChanged(const QString &name);

private:
    QString defaultName();

    LocalDbService &m_store;
    platform::DeviceInfo &m_deviceInfo;
    QString m_deviceId;
    QString m_deviceName;
    bool m_initialized = false;
};

} // namespace tarvex
