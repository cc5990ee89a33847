#pragma once

#include <QCoroTask>
#include <QObject>

namespace tarvex::platform {

// Control of the application's main window: keeping the close button from closing it, hiding
// and bringing it back, and destroying it at the end of the shutdown (which ends the process).
class WindowControl : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QCoro::Task<void> ensureInitialized() = 0;
    // While on, a close request does not close the window but emits closeRequested().
    virtual QCoro::Task<void> setPreventClose(bool prevent) = 0;
    virtual QCoro::Task<void> destroy() = 0;
    // Off the screen while the program runs on; bringForward() shows it again.
    virtual void hide() = 0;
    // Shown, no longer minimized, raised and asked to take the focus.
    virtual void bringForward() = 0;
    // Shown and holding the focus: the user is looking at it.
    virtual bool isInForeground() const = 0;

Q_SIGNALS:
    // The window's close button (or the window manager's close).
    void closeRequested();
    // The session ends or the program was told to stop: always the whole shutdown.
    void quitRequested();
};

} // namespace tarvex::platform
