/*
 * Ties the services to the application's lifecycle and the window's events. initState() registers
 * the listeners and queues postStart(); a return to the foreground runs onResumed(), and both lead
 * to reconnectPairedDevices(). Closing passes through onCloseButton() or quit() to
 * onWindowClose(), where m_closing keeps the sequence from running twice.
 */
#include "tarvex_app.h"

#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/clipboard/data/share_receiver.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "platform/status_icon.h"
#include "shared/providers/app_providers.h"
#include "shared/services/background_service.h"
#include "shared/services/connection_service.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApp, "tarvex.app")

namespace tarvex {

TarvexApp::TarvexApp(const ServiceProviders &services, const platform::Platform &platform,
                     Durations durations)
    : m_services(services), m_platform(platform), m_durations(durations)
{
}

TarvexApp::~TarvexApp()
{
    dispose();
}

// Each call adds another set of listeners, so call it once per dispose().
void TarvexApp::initState()
{
    if (m_platform.lifecycle)
        m_listeners << connect(m_platform.lifecycle, &platform::AppLifecycle::stateChanged, this,
                               &TarvexApp::didChangeAppLifecycleState);
    // Queued, so the handler runs from the event loop and not inside the window's own emit; the
    // shutdown it may start ends by destroying that window.
    m_listeners << connect(m_platform.windowControl, &platform::WindowControl::closeRequested,
                           this, &TarvexApp::onCloseButton, Qt::QueuedConnection);
    m_listeners << connect(m_platform.windowControl, &platform::WindowControl::quitRequested,
                           this, &TarvexApp::quit, Qt::QueuedConnection);
    // Runs as soon as initState has returned.
    QTimer::singleShot(0, this, [this] { launch(postStart()); });
}

void TarvexApp::dispose()
{
    for (const auto &listener : std::as_const(m_listeners))
        disconnect(listener);
    // Emptying the list makes a second call harmless, such as the destructor's after an explicit
    // dispose().
    m_listeners.clear();
}

QCoro::Task<void> TarvexApp::postStart()
{
    // Reconnecting starts only once this request has finished.
    co_await m_services.backgroundService->requestAndStart();
    launch(reconnectPairedDevices());
}

void TarvexApp::didChangeAppLifecycleState(platform::LifecycleState state)
{
    switch (state) {
    case platform::LifecycleState::resumed:
        // Cleared before onResumed() starts, so the pending clipboard work there already runs with
        // the foreground flag.
        m_services.clipboardSyncService->inBackground = false;
        launch(onResumed());
        return;
    case platform::LifecycleState::inactive:
    case platform::LifecycleState::hidden:
    case platform::LifecycleState::paused:
        // Losing focus alone (inactive) counts as background here, just like hidden and paused.
        m_services.clipboardSyncService->inBackground = true;
        return;
    case platform::LifecycleState::detached:
        return;
    }
}

QCoro::Task<void> TarvexApp::onResumed()
{
    m_services.connectionService->resetReconnectBackoff();
    // Launched without waiting, so the reconnects below do not wait for the scan; the steps after
    // it run strictly one after another.
    launch(m_services.networkScanner->startUdpUnicastScan());
    co_await reconnectPairedDevices();
    co_await m_services.clipboardSyncService->applyPendingRemote();
    co_await m_services.clipboardWatcher->pollNow();
    co_await m_services.shareReceiver->checkPendingShare();
}

QCoro::Task<void> TarvexApp::reconnectPairedDevices()
{
    // Devices already connected are skipped. The results are ignored, so one attempt returning
    // false does not keep the others from being awaited.
    std::vector<QCoro::Task<bool>> attempts;
    for (const Device &device : m_services.pairingRepository->pairedDevices())
        if (!m_services.connectionService->isConnected(device.deviceId))
            attempts.push_back(m_services.connectionService->reconnect(device));
    // Every attempt is already running; awaiting them in turn waits for all of them.
    for (auto &attempt : attempts)
        co_await std::move(attempt);
}

bool TarvexApp::keepsRunningWhenClosed() const
{
    // The setting falls back to false, so closing the window quits until the person chooses
    // otherwise.
    return m_platform.statusIcon && m_platform.statusIcon->isAvailable()
        && m_services.localDbService->getSetting(AppProviders::kKeepRunning, false);
}

void TarvexApp::onCloseButton()
{
    // Once the shutdown has begun, a further press must not hide the window or start anything.
    if (m_closing)
        return;
    if (!keepsRunningWhenClosed()) {
        quit();
        return;
    }
    m_platform.windowControl->hide();
    qCInfo(lcApp, "The window was closed; Tarvex runs on in the background.");
}

void TarvexApp::quit()
{
    launch(onWindowClose());
}

QCoro::Task<void> TarvexApp::onWindowClose()
{
    if (m_closing)
        co_return;
    // Set before the first co_await, so a second request arriving while this one is suspended
    // returns at the check above.
    m_closing = true;
    QPointer<TarvexApp> self(this);
    // A peer that does not answer cannot hold up the exit: after closeAllLimit (5000 ms by
    // default) a warning is logged and the steps below run all the same.
    const bool closedInTime =
        co_await withTimeout(m_services.connectionService->closeAll(), m_durations.closeAllLimit);
    if (!closedInTime)
        qCWarning(lcApp).noquote() << QStringLiteral("切断通知の送信に失敗しました: ")
                                          + QStringLiteral("no answer within %1 ms")
                                                .arg(m_durations.closeAllLimit.count());
    // The order matters: transfers end before the connections are disposed, and the window goes
    // last, after every service has finished.
    co_await m_services.fileTransferService->dispose();
    co_await m_services.connectionService->dispose();
    co_await m_services.pairingRepository->dispose();
    co_await m_services.networkScanner->dispose();
    co_await m_platform.windowControl->destroy();
    // Null if this object was deleted during the wait; the signal is then skipped.
    if (self)
        Q_EMIT shutdownFinished();
}

} // namespace tarvex
