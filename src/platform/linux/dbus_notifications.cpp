#include "dbus_notifications.h"

#include "dbus_call.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcNotifications, "tarvex.notifications")

namespace tarvex::platform {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

DbusNotifications::DbusNotifications(QDBusConnection bus, QString applicationName,
                                     std::chrono::milliseconds callLimit, QObject *parent)
    : Notifications(parent), m_bus(std::move(bus)), m_applicationName(std::move(applicationName)),
      m_callLimit(callLimit)
{
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint,QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint,uint)));
}

QCoro::Task<quint32> DbusNotifications::show(Notification notification)
{
    QStringList actions;
    for (const auto &[key, label] : std::as_const(notification.actions))
        actions << key << label;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The icon by its name in the icon theme; the hints name the desktop entry, so the
    // desktop groups them under the application.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tarvex")}};
    call << m_applicationName << quint32(0) << QStringLiteral("tarvex") << notification.title
         << notification.body << actions << hints << qint32(-1);
    const QPointer<DbusNotifications> self(this);
    const QDBusMessage reply = co_await dbusCall(m_bus, call, m_callLimit);
    if (!self)
        co_return quint32(0);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (!std::exchange(m_failureLogged, true))
            qCInfo(lcNotifications).noquote()
                << QStringLiteral("デスクトップ通知を表示できません: ") + reply.errorMessage();
        co_return quint32(0);
    }
    m_failureLogged = false;
    co_return reply.arguments().constFirst().toUInt();
}

void DbusNotifications::close(quint32 id)
{
    if (id == 0)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    m_bus.asyncCall(call, int(m_callLimit.count()));
}

void DbusNotifications::onActionInvoked(uint id, const QString &action)
{
    Q_EMIT actionInvoked(id, action);
}

void DbusNotifications::onClosed(uint id, uint)
{
    Q_EMIT closed(id);
}

} // namespace tarvex::platform
