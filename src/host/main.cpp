// The tarvex program: opens the window, registers the platform services, keeps the computer
// from suspending while it runs and runs the application's entry point. The process ends when
// the application destroys its window. A second start hands its request to the first and
// exits (see InstanceChannel).

#include "app/instance_channel.h"
#include "app/main.h"
#include "platform/avahi/avahi_dns_sd.h"
#include "platform/folder_picker_chain.h"
#include "platform/linux/dbus_activity_inhibitor.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/dbus_notifications.h"
#include "platform/linux/nft_firewall_rules.h"
#include "platform/linux/portal_file_chooser.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/linux/linux_device_info.h"
#include "platform/qt/qt_app_lifecycle.h"
#include "platform/qt/qt_desktop.h"
#include "platform/qt/qt_keychain_storage.h"
#include "platform/qt/qt_network_interfaces.h"
#include "platform/qt/qt_status_icon.h"
#include "platform/qt/quick_window_control.h"
#include "platform/qt/standard_paths.h"
#include "platform/system_clipboard.h"
#include "shared/models/wire_types.h"
#include "util/startup_trace.h"
#include "util/allocator.h"
#include "util/async.h"

#include <QDBusConnection>
#include <QFont>
#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QSocketNotifier>

#include <QDir>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kAppIcon = QStringLiteral(":/tarvex/assets/tarvex.svg");
// Shown by the desktop wherever it lists what keeps the computer awake.
const QString kActivityReason = QStringLiteral("Tarvex background sync");

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (the session ending, Ctrl+C) are treated as a click on the close button,
// so peers still get their disconnect notice.
void routeTerminationSignals(tarvex::platform::QuickWindowControl *control)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, control);
    QObject::connect(notifier, &QSocketNotifier::activated, control, [control] {
        char byte;
        [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
        control->requestClose();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Qt Quick's QML types are registered when a QML document first imports QtQuick. Qt 6.4 finds an
// item's Accessible properties through a lookup it resolves once per process: resolved before
// those types exist, it finds nothing for the rest of the run, and every name, role set in QML
// and state then reads as empty to a screen reader. With a screen reader on, the first resize of
// the shown window's root item resolves it, and the window is shown before start-up sets its QML;
// so the types are loaded here, before the window can get any event.
void registerQuickTypes(QQmlEngine *engine)
{
    QQmlComponent component(engine);
    component.setData(QByteArrayLiteral("import QtQuick\nItem {}\n"), QUrl());
    if (!component.isReady())
        qWarning().noquote() << "Qt Quick's QML types could not be loaded:"
                             << component.errorString();
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered before anything needs a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const tarvex::CommandLine line = tarvex::CommandLine::parse(arguments, QDir::currentPath());
    switch (line.action) {
    case tarvex::CommandLine::Action::help:
        std::fputs(qPrintable(tarvex::CommandLine::helpText()), stdout);
        return 0;
    case tarvex::CommandLine::Action::version:
        std::fputs(qPrintable(tarvex::CommandLine::versionText()), stdout);
        return 0;
    case tarvex::CommandLine::Action::invalid:
        std::fprintf(stderr, "tarvex: %s\n\n%s", qPrintable(line.error),
                     qPrintable(tarvex::CommandLine::helpText()));
        return 2;
    case tarvex::CommandLine::Action::run:
        break;
    }

    tarvex::tuneAllocatorForLargeMessages();
    // Chosen before the application object: on GNOME it decides the window's Qt platform.
    tarvex::platform::SystemClipboard clipboard = tarvex::platform::chooseSystemClipboard();
    // A widgets application only for the status icon's menu; the window is Qt Quick.
    QApplication app(argc, argv);
    // Already running: the running window comes forward (with the files, if any) instead.
    const QString instanceSocket = tarvex::InstanceChannel::defaultName();
    if (tarvex::InstanceChannel::forward(instanceSocket, line.sendPaths))
        return 0;
    tarvex::InstanceChannel channel(instanceSocket);
    if (!channel.listen())
        qWarning().noquote() << "Tarvex could not take its instance socket; later starts will not find this one";
    QApplication::setApplicationName(QStringLiteral("Tarvex"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvex"));
    QApplication::setApplicationVersion(QLatin1String(tarvex::wire::kAppVersion));
    QApplication::setDesktopFileName(QStringLiteral("tarvex"));
    QApplication::setWindowIcon(QIcon(kAppIcon));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Japanese glyphs from the Japanese CJK face, not whichever Han face the fallback finds.
    QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK JP")));

    // Held for the whole run and never ended: the system lets go of it when the process ends.
    // Asking does not hold up the start; without a service it logs why and the run goes on.
    tarvex::platform::DbusActivityInhibitor inhibitor(QDBusConnection::sessionBus(),
                                                      QDBusConnection::systemBus(),
                                                      QStringLiteral("Tarvex"));
    tarvex::launch(inhibitor.begin(kActivityReason));

    // The screens are laid out in one column: the window starts phone-shaped.
    QQuickView view;
    registerQuickTypes(view.engine());
    view.setTitle(QStringLiteral("Tarvex"));
    view.resize(480, 760);
    view.setMinimumSize(QSize(400, 600));
    // A login start of an application that runs on in the background opens no window; it is
    // shown after start-up unless the setting still says so.
    const bool startHidden = tarvex::platform::XdgAutostart::startedHidden();
    if (!startHidden)
        view.show();
    tarvex::startup::mark("window shown");

    tarvex::platform::QtKeychainStorage keychain(QStringLiteral("Tarvex"));
    tarvex::platform::LinuxDeviceInfo deviceInfo;
    tarvex::platform::StandardPaths paths;
    tarvex::platform::QuickWindowControl windowControl(&view);
    tarvex::platform::QtAppLifecycle lifecycle;
    tarvex::platform::QtNetworkInterfaces networkInterfaces;
    tarvex::platform::AvahiDnsSd dnsSd;
    tarvex::platform::finishSystemClipboard(clipboard);
    // The portal's dialog where a portal runs, else Qt Quick Dialogs (the platform theme's
    // dialog, else Qt's QML one).
    tarvex::platform::PortalFileChooser portalPicker(QDBusConnection::sessionBus(), &view);
    tarvex::platform::QuickFolderPicker quickPicker(view.engine(), &view);
    tarvex::platform::FolderPickerChain folderPicker({&portalPicker, &quickPicker});
    tarvex::platform::DesktopUrlOpener urlOpener;
    tarvex::platform::PortalColorScheme colorScheme;
    tarvex::platform::QtStatusIcon statusIcon{QIcon(kAppIcon)};
    tarvex::platform::DbusNotifications notifications(QDBusConnection::sessionBus(),
                                                      QStringLiteral("Tarvex"));
    tarvex::platform::XdgAutostart autostart(tarvex::platform::XdgAutostart::defaultEntryPath(),
                                             QCoreApplication::applicationFilePath());
    tarvex::platform::NftFirewallRules firewallRules;
    tarvex::platform::DbusFileManager fileManager(QDBusConnection::sessionBus());
    routeTerminationSignals(&windowControl);
    const tarvex::platform::Platform platform{&keychain,     &deviceInfo, &paths,
                                              &windowControl, &lifecycle, &dnsSd,
                                              &networkInterfaces, clipboard.clipboard.get(), &folderPicker,
                                              &urlOpener,    &colorScheme, &statusIcon,
                                              &notifications, &autostart, &firewallRules,
                                              &fileManager};

    std::shared_ptr<tarvex::Application> running;
    bool failed = false;
    QStringList toSend = line.sendPaths; // kept until the application runs
    QObject::connect(&channel, &tarvex::InstanceChannel::requested, &view, [&](const QStringList &paths) {
        qInfo().noquote() << QStringLiteral("Tarvex was started again: window brought forward, %1 path(s) to send")
                                 .arg(paths.size());
        windowControl.bringForward();
        if (paths.isEmpty())
            return;
        if (running)
            running->openTransferWith(paths);
        else
            toSend << paths;
    });
    auto start = [&]() -> QCoro::Task<void> {
        auto started = co_await tarvex::Application::main(platform, &view);
        if (started) {
            running = started.value();
            if (startHidden && !running->root().keepsRunningWhenClosed())
                view.show();
            if (!toSend.isEmpty())
                running->openTransferWith(std::exchange(toSend, {}));
            co_return;
        }
        // Say why in the window, and let its close button end the program as usual.
        failed = true;
        view.show();
        qCritical().noquote() << "Tarvex could not start:" << started.error();
        co_await windowControl.setPreventClose(false);
        view.setInitialProperties({{QStringLiteral("message"), started.error()}});
        view.setSource(tarvex::Application::kStartupErrorView);
    };
    tarvex::launch(start());
    const int status = QApplication::exec();
    running.reset();
    return failed ? 1 : status;
}
