#pragma once

#include <QCoroTask>
#include <QObject>

namespace tarvex::platform {

// Control of the application's main window: keeping the close button from closing it, and
// destroying it at the end of the shutdown (which ends the process).
class WindowControl : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QCoro::Task<void> ensureInitialized() = 0;
    // While on, a close request does not close the window but emits closeRequested().
    virtual QCoro::Task<void> setPreventClose(bool prevent) = 0;
    virtual QCoro::Task<void> destroy() = 0;

Q_SIGNALS:
    void closeRequested();
};

} // namespace tarvex::platform
