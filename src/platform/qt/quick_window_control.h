#pragma once

#include "platform/window_control.h"

#include <QPointer>

class QWindow;

namespace tarvex::platform {

// Window control over a Qt window: while close is prevented, a close request (the close button,
// the window manager, or requestClose()) is turned into closeRequested().
class QuickWindowControl : public WindowControl
{
    Q_OBJECT
public:
    explicit QuickWindowControl(QWindow *window, QObject *parent = nullptr);
    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> setPreventClose(bool prevent) override;
    QCoro::Task<void> destroy() override;
    void hide() override;
    void bringForward() override;
    bool isInForeground() const override;

    // A request from outside the window to end the program (for example the session ending).
    void requestClose();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWindow> m_window;
    bool m_preventClose = false;
};

} // namespace tarvex::platform
