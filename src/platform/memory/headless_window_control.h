#pragma once

#include "platform/window_control.h"

namespace tarvex::platform {

// The window control of a program without a window. Destroying "the window" either does
// nothing (tests) or ends the program as closing the real window would (the headless peer).
class HeadlessWindowControl : public WindowControl
{
    Q_OBJECT
public:
    enum class OnDestroy { nothing, exitProgram };

    explicit HeadlessWindowControl(OnDestroy onDestroy = OnDestroy::nothing, QObject *parent = nullptr)
        : WindowControl(parent), m_onDestroy(onDestroy)
    {
    }

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> setPreventClose(bool prevent) override;
    QCoro::Task<void> destroy() override;
    void hide() override { m_shown = false; }
    void bringForward() override { m_shown = true; ++m_broughtForward; }
    bool isInForeground() const override { return m_shown && m_active; }

    // Whether the user is taken to be looking at the shown window.
    void setActive(bool active) { m_active = active; }
    bool isShown() const { return m_shown; }
    int timesBroughtForward() const { return m_broughtForward; }

    bool preventsClose() const { return m_preventClose; }
    bool isDestroyed() const { return m_destroyed; }

private:
    OnDestroy m_onDestroy;
    bool m_preventClose = false;
    bool m_destroyed = false;
    bool m_shown = true;
    bool m_active = false;
    int m_broughtForward = 0;
};

} // namespace tarvex::platform
