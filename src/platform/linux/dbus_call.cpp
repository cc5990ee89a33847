#include "dbus_call.h"

#include "util/async.h"

#include <QDBusPendingCallWatcher>

#include <memory>

namespace tarvex::platform {

QCoro::Task<QDBusMessage> dbusCall(QDBusConnection bus, QDBusMessage message,
                                   std::chrono::milliseconds limit)
{
    const QDBusPendingCall pending = bus.asyncCall(message, int(limit.count()));
    auto reply = std::make_shared<OneShot<QDBusMessage>>();
    auto *watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [reply](QDBusPendingCallWatcher *finished) {
                         reply->complete(finished->reply());
                         finished->deleteLater();
                     });
    co_return co_await reply->wait();
}

} // namespace tarvex::platform
