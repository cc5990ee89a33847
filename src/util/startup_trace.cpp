#include "startup_trace.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcStartup, "tarvex.startup", QtInfoMsg)

namespace tarvex::startup {

namespace {

// Started as the library loads, before main: close enough to the process's start.
const QElapsedTimer &sinceLoad()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer;
}
[[maybe_unused]] const QElapsedTimer &startedAtLoad = sinceLoad();

} // namespace

void mark(const char *step)
{
    qCDebug(lcStartup, "%s: %.1f ms", step, sinceLoad().nsecsElapsed() / 1e6);
}

} // namespace tarvex::startup
