/*
 * Starts Tarvex in one coroutine, from the opened store to a running network side, and takes it
 * down again in the destructor. main() makes the services in dependency order, then buildScreens()
 * puts the router, the notices and one factory per screen on top of them. The root view is shown
 * before the clipboard history and the listener are ready, so the steps after it run with a screen
 * already up. A failed step returns an error and drops the half-built Application. What main()
 * stores in the members is what pairingService(), the screens and openTransferWith() work from
 * later.
 */
#include "main.h"

#include "app/desktop_notifier.h"
#include "app/status_menu.h"
#include "core/docs/bundled_docs.h"
#include "core/keys/keyboard_navigation.h"
#include "core/notices/notices.h"
#include "core/pages/plain_screens.h"
#include "core/routing/app_router.h"
#include "core/theme/app_theme.h"
#include "features/clipboard/presentation/clipboard_images.h"
#include "features/clipboard/presentation/clipboard_screen.h"
#include "features/home/presentation/home_screen.h"
#include "features/onboarding/presentation/onboarding_screen.h"
#include "features/pairing/presentation/device_list_screen.h"
#include "features/pairing/presentation/diagnosis_screen.h"
#include "features/pairing/presentation/nearby_devices_screen.h"
#include "features/pairing/presentation/pin_confirm_dialog.h"
#include "features/pairing/presentation/qr_display_screen.h"
#include "features/settings/presentation/settings_screen.h"
#include "features/transfer/presentation/receive_listener.h"
#include "features/transfer/presentation/transfer_history_screen.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "features/transfer/data/save_folder_opener.h"
#include "shared/providers/app_providers.h"

#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/clipboard/data/share_receiver.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/data/pairing_service.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "shared/services/background_service.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"
#include "util/startup_trace.h"

#include <QDir>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QQuickAsyncImageProvider>
#include <QQuickView>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace tarvex {

// Also runs on an Application that main() gave up halfway, so it must cope with members that were
// never made: reset() on an empty pointer does nothing, and m_view is tested before use.
Application::~Application()
{
    // The two would be destroyed first as members anyway, but members go only after this body has
    // run. They act on the router and the view, so they are dropped by hand before the view loses
    // its root.
    m_notifier.reset();
    m_statusMenu.reset();
    // The root view binds to the router, the notices and the view models: it goes first.
    if (m_view)
        m_view->setSource(QUrl());
}

namespace {

// Turns a path inside the QML module into its resource URL: "core/pages/ErrorScreen.qml" becomes
// "qrc:/qt/qml/Tarvex/core/pages/ErrorScreen.qml". The path must have no leading slash, as the
// prefix ends in one.
QUrl screenView(const char *path)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Tarvex/") + QLatin1String(path));
}

} // namespace

// Needs m_providers complete and m_localDb, m_platform, m_options and m_clipboardHistory set, as
// it reads them all. Its own order matters too: m_screens takes raw pointers from the objects made
// just before it, and whatever is given the context comes after that.
void Application::buildScreens()
{
    m_appProviders = std::make_unique<AppProviders>(m_providers);
    // Without a stored value the onboarding counts as not seen, which is the case on a first
    // start.
    const bool seen = m_localDb->getSetting(OnboardingScreenModel::kSeenSetting, false);
    m_router = std::make_unique<AppRouter>(AppRouter::initialLocation(seen));
    m_notices = std::make_unique<Notices>(m_router.get());
    m_folderOpener = std::make_unique<SaveFolderOpener>(m_options.folderOpenerProgram);
    m_docs = std::make_unique<BundledDocs>(
        QStringLiteral(TARVEX_WEBSITE),
        QDir(m_platform.paths->applicationSupportDir()).filePath(QStringLiteral("docs")));
    // The pairing service goes in as a function, not as a pointer, so filling the context does not
    // create it. The captured this stays valid in copies of the context because the Application
    // lives on the heap and is not moved.
    m_screens = ScreenContext{m_appProviders.get(), m_router.get(), m_notices.get(), &m_platform,
                              m_folderOpener.get(),  m_docs.get(),
                              [this]() -> PairingService & { return pairingService(); }};
    AppTheme::instance().follow(m_platform.colorScheme);
    m_receiver = std::make_unique<ReceiveListener>(m_screens);

    // A local copy for the factories to capture by value; naming the member in the lambdas would
    // capture this instead. A field added to ScreenContext has to be filled before this line to
    // reach the screens.
    const ScreenContext context = m_screens;
    AppRouter &router = *m_router;
    // Each route pairs a QML file with a factory that makes a new view model whenever it is
    // called, so a model's state does not carry over to the next one. The factories ignore the
    // location they are passed; the error route is the one that uses it.
    router.addRoute(AppRouter::kHome, screenView("features/home/presentation/HomeScreen.qml"),
                    [context](const QString &) { return new HomeScreenModel(context); });
    router.addRoute(AppRouter::kOnboarding,
                    screenView("features/onboarding/presentation/OnboardingScreen.qml"),
                    [context](const QString &) { return new OnboardingScreenModel(context); });
    router.addRoute(AppRouter::kSettings,
                    screenView("features/settings/presentation/SettingsScreen.qml"),
                    [context](const QString &) { return new SettingsScreenModel(context); });
    router.addRoute(AppRouter::kPairing,
                    screenView("features/pairing/presentation/QrDisplayScreen.qml"),
                    [context](const QString &) { return new QrDisplayScreenModel(context); });
    router.addRoute(AppRouter::kPairingScan,
                    screenView("features/pairing/presentation/QrScanScreen.qml"),
                    [context](const QString &) { return new QrScanScreenModel(context); });
    router.addRoute(AppRouter::kPairingNearby,
                    screenView("features/pairing/presentation/NearbyDevicesScreen.qml"),
                    [context](const QString &) { return new NearbyDevicesScreenModel(context); });
    router.addRoute(AppRouter::kPairingDiagnosis,
                    screenView("features/pairing/presentation/DiagnosisScreen.qml"),
                    [context](const QString &) { return new DiagnosisScreenModel(context); });
    router.addRoute(AppRouter::kDevices,
                    screenView("features/pairing/presentation/DeviceListScreen.qml"),
                    [context](const QString &) { return new DeviceListScreenModel(context); });
    router.addRoute(AppRouter::kClipboard,
                    screenView("features/clipboard/presentation/ClipboardScreen.qml"),
                    [context](const QString &) { return new ClipboardScreenModel(context); });
    // Takes the history by reference while its box is still unset; main() sets the box later on
    // the same object, so the reference stays good. main() also needs this object to make the
    // view's image provider.
    m_clipboardImages = std::make_unique<ClipboardImages>(*m_clipboardHistory);
    router.addRoute(AppRouter::kTransfer,
                    screenView("features/transfer/presentation/TransferScreen.qml"),
                    [context](const QString &) { return new TransferScreenModel(context); });
    router.addRoute(AppRouter::kTransferHistory,
                    screenView("features/transfer/presentation/TransferHistoryScreen.qml"),
                    [context](const QString &) { return new TransferHistoryScreenModel(context); });
    AppRouter *routerPointer = m_router.get();
    router.setErrorRoute(screenView("core/pages/ErrorScreen.qml"),
                         [routerPointer](const QString &location) {
                             // This model takes the router and the location in place of the screen
                             // context, so that it can tell which location had no screen.
                             return new ErrorScreenModel(*routerPointer, location);
                         });
}

// The names are the root QML's property names, so both sides must change together. The values are
// plain pointers into app: the view has to drop its root object before app goes, which the
// destructor sees to.
QVariantMap Application::rootProperties(Application &app)
{
    return {{QStringLiteral("router"), QVariant::fromValue(app.m_router.get())},
            {QStringLiteral("notices"), QVariant::fromValue(app.m_notices.get())},
            {QStringLiteral("receiver"), QVariant::fromValue(app.m_receiver.get())}};
}

PairingService &Application::pairingService()
{
    // Later calls return the same object. The first one dereferences the crypto, connection and
    // identity services and the stored platform, so it must not come before main() has set them.
    if (!m_pairingService)
        m_pairingService = std::make_unique<PairingService>(*m_crypto, *m_connections, *m_identity,
                                                            *m_platform.networkInterfaces);
    return *m_pairingService;
}

// A coroutine, so platform and options are taken by value: they must outlive each suspension. The
// view may be null, and then everything runs without a window. It is not owned, and has to exist
// until the sequence is over.
QCoro::Task<Result<std::shared_ptr<Application>>>
Application::main(platform::Platform platform, QQuickView *view, AppOptions options)
{
    using Failure = Result<std::shared_ptr<Application>>;
    // The constructor is private, which rules out std::make_shared. Until the end this is the only
    // owner here, so each early co_return destroys the application with what it has made so far.
    std::shared_ptr<Application> app(new Application());
    Application &a = *app;

    a.m_localDb = std::make_unique<LocalDbService>(*platform.secureStorage, *platform.paths);
    // The clipboard history opens on a worker meanwhile: a long one takes a while, and the
    // first screen does not need it.
    if (Status opened = co_await a.m_localDb->init(LocalDbService::HistoryOpening::inBackground); !opened)
        co_return Failure::failure(opened.error());
    startup::mark("store opened");
    a.m_crypto = std::make_unique<CryptoService>();
    a.m_clipboardWatcher = std::make_unique<ClipboardWatcher>(*platform.clipboard, options.clipboard);
    // Reads the store, so it comes after the store's init() has succeeded; the services below are
    // given the identity once it is loaded.
    a.m_identity = std::make_unique<DeviceIdentity>(*a.m_localDb, *platform.deviceInfo);
    if (Status loaded = co_await a.m_identity->init(); !loaded)
        co_return Failure::failure(loaded.error());
    startup::mark("identity loaded");

    a.m_connections =
        std::make_unique<ConnectionService>(*a.m_crypto, *a.m_identity, options.connections);
    // Kept for the code that runs after this coroutine has ended and its parameters are gone, and
    // for buildScreens(), which reads both.
    a.m_platform = platform;
    a.m_options = options;
    a.m_scanner = std::make_unique<NetworkScanner>(*a.m_identity, platform.dnsSd,
                                                   *platform.networkInterfaces, options.discovery);
    a.m_pairing = std::make_unique<PairingRepository>(*a.m_connections, *a.m_localDb);
    a.m_transfers = std::make_unique<FileTransferService>(*a.m_connections, *a.m_localDb,
                                                          *platform.paths, options.transfers);
    a.m_clipboardHistory = std::make_unique<ClipboardRepository>(); // its box comes below
    a.m_clipboardSync = std::make_unique<ClipboardSyncService>(
        *a.m_connections, *a.m_localDb, *a.m_pairing, *a.m_clipboardHistory, *a.m_clipboardWatcher,
        options.clipboardSync);

    // The last two entries stay null until their services exist. They are filled in below, before
    // buildScreens() passes the set on.
    a.m_providers = ServiceProviders{a.m_localDb.get(),        a.m_crypto.get(),
                                     a.m_clipboardWatcher.get(), a.m_identity.get(),
                                     a.m_connections.get(),    a.m_scanner.get(),
                                     a.m_pairing.get(),        a.m_transfers.get(),
                                     a.m_clipboardHistory.get(), a.m_clipboardSync.get(),
                                     nullptr,                  nullptr};

    co_await platform.windowControl->ensureInitialized();
    a.m_background = std::make_unique<BackgroundService>();
    a.m_shareReceiver = std::make_unique<ShareReceiver>();
    a.m_providers.backgroundService = a.m_background.get();
    a.m_providers.shareReceiver = a.m_shareReceiver.get();
    a.buildScreens();
    startup::mark("services made, screens built");
    // The first screen is shown now, while the network side and the history start: its lists
    // fill in as they come.
    a.m_root = std::make_unique<TarvexApp>(a.m_providers, platform, options.durations);
    if (view) {
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // A view that showed an earlier run keeps that run's provider: this run's replaces it.
        view->engine()->removeImageProvider(ClipboardImages::kProviderId);
        view->engine()->addImageProvider(ClipboardImages::kProviderId,
                                         a.m_clipboardImages->makeProvider());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        KeyboardNavigation::install(view);
        // Set before the source is loaded, so that the destructor also clears the view when
        // loading fails.
        a.m_view = view;
        // Initial properties count only for a root object not yet created, so they go in before
        // setSource(). The image provider is added earlier for the same reason: the QML may ask
        // for images as soon as it loads.
        view->setInitialProperties(rootProperties(a));
        view->setSource(kRootView);
        startup::mark("root view set");
        // Stands for the connection: deleting it after the first frame ends the connection, so
        // later frames are not marked. As the context object it also brings the call to its own
        // thread, since frameSwapped can come from the render thread. The view is its parent and
        // frees it if no frame is ever drawn.
        auto *firstFrame = new QObject(view);
        QObject::connect(view, &QQuickWindow::frameSwapped, firstFrame, [firstFrame] {
            startup::mark("first screen drawn");
            firstFrame->deleteLater();
        });
        // A QML error does not throw, it only shows in the status. Stopping here means the port is
        // not opened for a window that has nothing to show.
        if (view->status() == QQuickView::Error) {
            QStringList errors;
            for (const QQmlError &error : view->errors())
                errors << error.toString();
            co_return Failure::failure(errors.join(QLatin1Char('\n')));
        }
    }

    // From here on the close button reaches the shutdown sequence instead of closing.
    co_await platform.windowControl->setPreventClose(true);
    // The network side starts with the history there, in the order it always has: the first
    // screen is drawn while this waits.
    if (Status opened = co_await a.m_localDb->clipboardBoxOpened(); !opened)
        co_return Failure::failure(opened.error());
    a.m_clipboardHistory->setBox(a.m_localDb->clipboardBox());
    startup::mark("clipboard history opened");

    // The connection service's callbacks are set before start(), so that the first peer to connect
    // finds them in place.
    a.m_pairing->wireConnectionService();
    // Asks the user over the first screen; refused when no screen is there within 5 s.
    const QPointer<AppRouter> router(a.m_router.get());
    // Copied out because the callback outlives options, which ends with this coroutine.
    const std::chrono::milliseconds step = options.durations.navigatorStep;
    // The router is declared after the connection service and so is destroyed before it. The
    // QPointer then reads as null in a late call, where a plain pointer would dangle.
    a.m_connections->onPinApproval = [router, step](QString code, QString deviceName,
                                                    std::shared_ptr<PinQuestion> question) {
        return approvePinPairing(router, std::move(code), std::move(deviceName), step, std::move(question));
    };
    if (Status listening = a.m_connections->start(); !listening)
        co_return Failure::failure(
            QStringLiteral("Cannot listen on TCP port %1: %2")
                .arg(options.connections.listenPort)
                .arg(listening.error()));
    // The callbacks capture these pointers and not app: a shared_ptr held by a service that the
    // application owns would keep the application alive for good.
    ConnectionService *connections = a.m_connections.get();
    PairingRepository *pairing = a.m_pairing.get();
    // The window asks about every offer, except from the devices the user trusts to send.
    a.m_transfers->receivePolicy = [pairing](const QString &peerId) {
        // Trust is looked up for each offer, so a change in the settings counts from the next one.
        // The policy is set after start() but with no co_await in between, so this coroutine does
        // not give way to the event loop before it is there.
        return offerAnswer(ReceiveMode::ask, pairing->autoReceive(peerId));
    };
    startup::mark("listening");
    a.m_transfers->init();
    startup::mark("transfers restored");
    // Set before the scanner starts, as sightings may come from then on. A device that is no
    // longer paired is ignored.
    a.m_scanner->onPairedDeviceSeen = [connections, pairing](QString deviceId, QString address) {
        std::optional<Device> device = pairing->get(deviceId);
        if (!device)
            return;
        // The device is a local copy, so the address seen now goes into it for the reconnect below
        // and, separately, into the repository for later. With a connection already up, only the
        // address is stored.
        device->address = address;
        pairing->rememberAddress(deviceId, address);
        if (!connections->isConnected(deviceId))
            launch(connections->reconnect(*device));
    };
    co_await a.m_scanner->start();
    a.m_clipboardSync->start();
    startup::mark("discovery and clipboard started");

    a.m_root->initState();
    // Both desktop services are optional: without them the application runs on with neither menu
    // nor notifier. They come last because they are handed the whole application, which must be
    // complete by then.
    if (platform.statusIcon && platform.statusIcon->isAvailable())
        a.m_statusMenu = std::make_unique<StatusMenu>(a, *platform.statusIcon);
    if (platform.notifications)
        a.m_notifier = std::make_unique<DesktopNotifier>(a, *platform.notifications);
    qCInfo(lcApp, "Tarvex is running as \"%s\" (%s).", qUtf8Printable(a.m_identity->deviceName()),
           qUtf8Printable(a.m_identity->deviceId()));
    // Moves the pointer, not the object, so references and raw pointers to the application and its
    // services stay valid.
    co_return Result<std::shared_ptr<Application>>(std::move(app));
}

void Application::openTransferWith(const QStringList &paths)
{
    // A transfer screen already on top is used again, so the files it holds are kept and the new
    // ones join them. This happens before paths is looked at, so an empty list still brings up the
    // screen.
    if (!qobject_cast<TransferScreenModel *>(m_router->currentViewModel()))
        m_router->push(AppRouter::kTransfer);
    // Asked again, since the push has changed the current model. If it is still not a transfer
    // screen, the paths are dropped.
    auto *screen = qobject_cast<TransferScreenModel *>(m_router->currentViewModel());
    if (!screen || paths.isEmpty())
        return;
    // drop() takes URLs, as a real drop delivers them. fromLocalFile() keeps special characters as
    // part of the name: in "/tmp/a#1.txt" the "#1.txt" does not turn into a fragment.
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    screen->drop(urls);
}

} // namespace tarvex
