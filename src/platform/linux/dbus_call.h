#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>

namespace tarvex::platform {

// One D-Bus call without blocking the event loop: the reply, or an error message when the
// service is absent or silent for limit.
QCoro::Task<QDBusMessage> dbusCall(QDBusConnection bus, QDBusMessage message,
                                   std::chrono::milliseconds limit);

} // namespace tarvex::platform
