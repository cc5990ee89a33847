#pragma once

#include <QCoroTask>
#include <QString>

namespace tarvex::platform {

// Keeps the computer from suspending on its own while the application runs, so peers can
// still reach it in the background; the screen may still blank. The host begins it once and
// holds the object for the whole run: what the system granted lasts until the object or the
// process ends, and is never ended explicitly.
class ActivityInhibitor
{
public:
    virtual ~ActivityInhibitor() = default;
    // Asks the system for the hold, giving reason to the user. True once held; false when no
    // service granted it (the implementation logs why). Never blocks the event loop.
    virtual QCoro::Task<bool> begin(QString reason) = 0;
};

} // namespace tarvex::platform
