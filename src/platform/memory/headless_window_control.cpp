#include "headless_window_control.h"

#include <QCoreApplication>

namespace tarvex::platform {

QCoro::Task<void> HeadlessWindowControl::ensureInitialized()
{
    co_return;
}

QCoro::Task<void> HeadlessWindowControl::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
    co_return;
}

QCoro::Task<void> HeadlessWindowControl::destroy()
{
    m_destroyed = true;
    // Queued: the shutdown that asked finishes its own step before the event loop ends.
    if (m_onDestroy == OnDestroy::exitProgram)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    co_return;
}

} // namespace tarvex::platform
