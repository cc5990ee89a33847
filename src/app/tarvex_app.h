#pragma once

#include "platform/platform.h"
#include "shared/providers/service_providers.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>

namespace tarvex {

struct TarvexAppDurations
{
    // How long the shutdown waits for the peers' disconnect notices.
    std::chrono::milliseconds closeAllLimit{5000};
    // A PIN pairing waits for the first screen in 25 steps of this.
    std::chrono::milliseconds navigatorStep{200};
};

// The root view's state: follows the application's lifetime once the first screen is shown.
// It reconnects paired devices after start and on every return to the foreground, tells the
// clipboard sync whether the application is in the background, and runs the shutdown when the
// window's close button is pressed (or hides the window, when chosen).
class TarvexApp : public QObject
{
    Q_OBJECT
public:
    using Durations = TarvexAppDurations;

    TarvexApp(const ServiceProviders &services, const platform::Platform &platform,
              Durations durations = {});
    ~TarvexApp() override;

    // Registers as lifecycle and window listener and schedules the post-start work.
    void initState();
    void didChangeAppLifecycleState(platform::LifecycleState state);
    QCoro::Task<void> onResumed();
    QCoro::Task<void> reconnectPairedDevices();
    // The shutdown sequence: peers told, services ended, the window destroyed. Runs once.
    QCoro::Task<void> onWindowClose();
    // The same without waiting (the status icon's "終了", the session ending).
    void quit();
    // The window's close button: hides the window while the application is to run on in the
    // background (the setting, and a status icon to come back through), else quit().
    void onCloseButton();
    bool keepsRunningWhenClosed() const;
    void dispose();

    bool isClosing() const { return m_closing; }

Q_SIGNALS:
    // The shutdown sequence has run and the window was destroyed.
    void shutdownFinished();

private:
    QCoro::Task<void> postStart();

    ServiceProviders m_services;
    platform::Platform m_platform;
    Durations m_durations;
    bool m_closing = false;
    QList<QMetaObject::Connection> m_listeners;
};

} // namespace tarvex
