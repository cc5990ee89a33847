#pragma once

#include "platform/notifications.h"

#include <QDBusConnection>

#include <chrono>

namespace tarvex::platform {

// The desktop's notification service, org.freedesktop.Notifications on the session bus.
// A service that is absent or silent gives 0 (nothing shown), logged once.
class DbusNotifications : public Notifications
{
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

    explicit DbusNotifications(QDBusConnection bus, QString applicationName,
                               std::chrono::milliseconds callLimit = std::chrono::seconds(5),
                               QObject *parent = nullptr);

    QCoro::Task<quint32> show(Notification notification) override;
    void close(quint32 id) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QString m_applicationName;
    std::chrono::milliseconds m_callLimit;
    bool m_failureLogged = false;
};

} // namespace tarvex::platform
