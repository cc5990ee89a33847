#pragma once

#include "app/tarvex_app.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/pairing/data/network_scanner.h"
#include "features/transfer/data/file_transfer_service.h"
#include "shared/services/connection_service.h"
#include "platform/platform.h"
#include "core/screen_context.h"
#include "shared/providers/service_providers.h"
#include "util/result.h"

#include <QCoroTask>
#include <QPointer>
#include <QQuickView>
#include <QUrl>

#include <memory>

class QQuickView;

namespace tarvex {

// The services and the screens' objects are declared with ServiceProviders and ScreenContext.
class ReceiveListener;
class ClipboardImages;
class StatusMenu;
class DesktopNotifier;

// The running application: every long-lived service, created once in a fixed order and owned
// here until the process ends, and the root view's state.
// What tests may change: the time limits and the ports.
struct AppOptions
{
    TarvexAppDurations durations;
    ConnectionServiceConfig connections;
    NetworkScannerConfig discovery;
    ClipboardWatcherConfig clipboard;
    ClipboardSyncConfig clipboardSync;
    FileTransferDurations transfers;
    // Where the settings screen's opener shows folders (tests use a program that fails).
    QString folderOpenerProgram = QStringLiteral("xdg-open");
};

class Application
{
public:
    static inline const QUrl kRootView = QUrl(QStringLiteral("qrc:/qt/qml/Tarvex/app/Main.qml"));
    static inline const QUrl kStartupErrorView =
        QUrl(QStringLiteral("qrc:/qt/qml/Tarvex/app/StartupError.qml"));

    // The entry point: runs the start-up sequence and then shows the root view in view.
    // A failed step stops the sequence; the window then stays empty and the error is returned.
    static QCoro::Task<Result<std::shared_ptr<Application>>>
    main(platform::Platform platform, QQuickView *view, AppOptions options);
    // With the default options. (Not a default argument: g++ 12 destroys the default argument
    // of a coroutine twice.)
    static QCoro::Task<Result<std::shared_ptr<Application>>> main(platform::Platform platform,
                                                                  QQuickView *view)
    {
        return main(platform, view, AppOptions());
    }
    ~Application();

    const ServiceProviders &providers() const { return m_providers; }
    AppProviders &appProviders() { return *m_appProviders; }
    AppRouter &router() { return *m_router; }
    Notices &notices() { return *m_notices; }
    ReceiveListener &receiver() { return *m_receiver; }
    const ScreenContext &screenContext() const { return m_screens; }
    // The root view's QML, with the router, notices and providers given; for the host's view
    // and for tests and tools that show the screens in a window of their own.
    static QVariantMap rootProperties(Application &app);
    // Made on first use, like the screens' pairing provider.
    PairingService &pairingService();
    TarvexApp &root() { return *m_root; }
    const platform::Platform &platform() const { return m_platform; }
    // Files and folders handed over from outside (the file manager, a later start): the
    // transfer screen, on top of whatever is shown, with them added as if dropped on it.
    void openTransferWith(const QStringList &paths);
    ClipboardImages &clipboardImages() { return *m_clipboardImages; }

private:
    Application() = default;

    std::unique_ptr<LocalDbService> m_localDb;
    std::unique_ptr<CryptoService> m_crypto;
    std::unique_ptr<ClipboardWatcher> m_clipboardWatcher;
    std::unique_ptr<DeviceIdentity> m_identity;
    std::unique_ptr<ConnectionService> m_connections;
    std::unique_ptr<NetworkScanner> m_scanner;
    std::unique_ptr<PairingRepository> m_pairing;
    std::unique_ptr<FileTransferService> m_transfers;
    std::unique_ptr<ClipboardRepository> m_clipboardHistory;
    std::unique_ptr<ClipboardSyncService> m_clipboardSync;
    std::unique_ptr<BackgroundService> m_background;
    std::unique_ptr<ShareReceiver> m_shareReceiver;
    std::unique_ptr<PairingService> m_pairingService;
    platform::Platform m_platform;
    AppOptions m_options;
    ServiceProviders m_providers;
    std::unique_ptr<TarvexApp> m_root;
    std::unique_ptr<AppProviders> m_appProviders;
    std::unique_ptr<AppRouter> m_router;
    std::unique_ptr<Notices> m_notices;
    std::unique_ptr<ReceiveListener> m_receiver; // answers offers over any screen
    std::unique_ptr<SaveFolderOpener> m_folderOpener;
    std::unique_ptr<BundledDocs> m_docs;
    // Declared after the clipboard history, which it reads, so that it goes first.
    std::unique_ptr<ClipboardImages> m_clipboardImages;
    ScreenContext m_screens;
    QPointer<QQuickView> m_view;
    // Last: they act on everything above.
    std::unique_ptr<StatusMenu> m_statusMenu;
    std::unique_ptr<DesktopNotifier> m_notifier;

    void buildScreens();
};

} // namespace tarvex
