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

    bool preventsClose() const { return m_preventClose; }
    bool isDestroyed() const { return m_destroyed; }

private:
    OnDestroy m_onDestroy;
    bool m_preventClose = false;
    bool m_destroyed = false;
};

} // namespace tarvex::platform
