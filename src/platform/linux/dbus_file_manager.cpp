#include "dbus_file_manager.h"

#include "dbus_call.h"

#include <QDBusMessage>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcFileManager, "tarvex.filemanager")

namespace tarvex::platform {

DbusFileManager::DbusFileManager(QDBusConnection bus, std::chrono::milliseconds callLimit)
    : m_bus(std::move(bus)), m_callLimit(callLimit)
{
}

QCoro::Task<bool> DbusFileManager::showItem(QString path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = co_await dbusCall(m_bus, call, m_callLimit);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCInfo(lcFileManager).noquote() << QStringLiteral("ファイルマネージャーで表示できません: ") + reply.errorMessage();
        co_return false;
    }
    co_return true;
}

} // namespace tarvex::platform
