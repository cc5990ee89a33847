#include "device_identity.h"

#include "local_db_service.h"
#include "platform/platform_word.h"

#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcIdentity, "tarvex.identity")

namespace tarvex {

DeviceIdentity::DeviceIdentity(LocalDbService &store, platform::DeviceInfo &deviceInfo)
    : m_store(store), m_deviceInfo(deviceInfo)
{
}

QString DeviceIdentity::fallbackName()
{
    return QStringLiteral("Tarvex (%1)").arg(QLatin1String(platform::kPlatformWord));
}

QString DeviceIdentity::defaultName()
{
    Result<QString> name = m_deviceInfo.computerName();
    if (name)
        return name.value();
    qCWarning(lcIdentity).noquote()
        << QStringLiteral("デフォルトデバイス名の取得に失敗しました: ") + name.error();
    return fallbackName();
}

QCoro::Task<Status> DeviceIdentity::init()
{
    m_deviceId = m_store.getTextSetting(kDeviceIdKey)
                     .value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (Status stored = m_store.setSetting(kDeviceIdKey, m_deviceId); !stored)
        co_return stored;
    // Only an absent name gets the default: a stored empty name stays empty.
    const std::optional<QString> storedName = m_store.getTextSetting(kDeviceNameKey);
    m_deviceName = storedName ? *storedName : defaultName();
    if (Status stored = m_store.setSetting(kDeviceNameKey, m_deviceName); !stored)
        co_return stored;
    m_initialized = true;
    co_return Status::success();
}

QCoro::Task<Status> DeviceIdentity::setName(QString name)
{
    m_deviceName = std::move(name);
    Status stored = m_store.setSetting(kDeviceNameKey, m_deviceName);
    if (stored)
        Q_EMIT nameChanged(m_deviceName);
    co_return stored;
}

const QString &DeviceIdentity::deviceId() const
{
    Q_ASSERT_X(m_initialized, "DeviceIdentity", "deviceId read before init()");
    return m_deviceId;
}

const QString &DeviceIdentity::deviceName() const
{
    Q_ASSERT_X(m_initialized, "DeviceIdentity", "deviceName read before init()");
    return m_deviceName;
}

} // namespace tarvex
