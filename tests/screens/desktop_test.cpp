// The application as a desktop citizen: the status icon's menu, running on with the window
// closed, start at login, and transfer offers answered from a desktop notification (against a
// notification service stand-in on a D-Bus daemon of the test's own).
#include "app/status_menu.h"
#include "core/routing/app_router.h"
#include "features/pairing/presentation/pin_confirm_dialog.h"
#include "features/settings/presentation/settings_screen.h"
#include "platform/linux/dbus_notifications.h"
#include "platform/linux/xdg_autostart.h"
#include "screens/linked_peer.h"
#include "shared/providers/app_providers.h"
#include "shared/services/local_db_service.h"
#include "support/test_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// org.freedesktop.Notifications as a desktop offers it, keeping what it was asked to show.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown
    {
        uint id;
        QString summary;
        QString body;
        QStringList actions;
    };

    explicit NotificationService(QDBusConnection bus) : m_bus(bus) {}

    std::vector<Shown> shown;
    std::vector<uint> closedIds;

    // A click on one of the notification's buttons.
    void invoke(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(platform::DbusNotifications::kPath,
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        EXPECT_TRUE(m_bus.send(signal));
    }

public Q_SLOTS:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        const uint id = uint(shown.size()) + 1;
        shown.push_back({id, summary, body, actions});
        return id;
    }
    void CloseNotification(uint id) { closedIds.push_back(id); }

private:
    QDBusConnection m_bus;
};

SettingsScreenModel *openSettings(ScreenHarness &ui)
{
    ui.router().push(AppRouter::kSettings);
    EXPECT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("keepRunningSwitch")); }));
    return qobject_cast<SettingsScreenModel *>(ui.router().currentViewModel());
}

} // namespace

// Every menu entry reaches what its screen does: a manual sync sends the clipboard, the
// auto-sync check item and the settings switch are one setting, "ファイルを送信…" opens the
// transfer screen, and "終了" runs the shutdown once, however often it is picked.
TEST(StatusMenuTest, EntriesReachTheScreensActions)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    platform::MemoryStatusIcon &icon = ui.statusIcon;
    QStringList texts;
    for (const platform::StatusMenuEntry &entry : icon.menu())
        texts << entry.text;
    EXPECT_EQ(texts, QStringList({QStringLiteral("Tarvex を開く"), QString(), QStringLiteral("今すぐ同期"),
                                  QStringLiteral("自動同期"), QStringLiteral("ファイルを送信…"), QString(),
                                  QStringLiteral("終了")}));
    EXPECT_FALSE(icon.showsConnected());

    LinkedPeer phone(QStringLiteral("Pixel 8"));
    ASSERT_TRUE(phone.link(ui));
    EXPECT_TRUE(ui.waitUntil([&] { return icon.showsConnected(); }));
    EXPECT_EQ(icon.toolTip(), QStringLiteral("Tarvex — 1 台のデバイスと接続中"));

    ASSERT_TRUE(ui.clipboard.writeText(QStringLiteral("picked from the menu")));
    icon.trigger(StatusMenu::kSyncNow);
    EXPECT_TRUE(ui.waitUntil([&] { return phone.clipboardTexts().contains(QStringLiteral("picked from the menu")); }));

    EXPECT_TRUE(icon.isChecked(StatusMenu::kAutoSync));
    icon.trigger(StatusMenu::kAutoSync);
    SettingsScreenModel *settings = openSettings(ui);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->autoSync());
    EXPECT_FALSE(ui.app().providers().localDbService->getSetting(AppProviders::kAutoSync, true));
    EXPECT_FALSE(icon.isChecked(StatusMenu::kAutoSync));
    ASSERT_TRUE(ui.click(QStringLiteral("autoSyncSwitch")));
    EXPECT_TRUE(ui.waitUntil([&] { return icon.isChecked(StatusMenu::kAutoSync); }));

    icon.trigger(StatusMenu::kSendFiles);
    EXPECT_TRUE(ui.waitUntil([&] { return ui.location() == AppRouter::kTransfer; }));

    QSignalSpy finished(&ui.app().root(), &TarvexApp::shutdownFinished);
    icon.trigger(StatusMenu::kQuit);
    icon.trigger(StatusMenu::kQuit);
    ASSERT_TRUE(finished.wait(5000));
    QTest::qWait(100);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(ui.view().isVisible());
    // The peer was told: it is no longer connected.
    EXPECT_TRUE(ui.waitUntil([&] { return !phone.node.service->isConnected(phone.appId); }));
}

// With the setting on, the close button hides the window and everything runs on: the peer
// stays connected and its clipboard value is still written. A login start then stays hidden.
TEST(KeepRunningTest, CloseHidesTheWindowAndSyncGoesOn)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    LinkedPeer phone(QStringLiteral("Pixel 8"));
    ASSERT_TRUE(phone.link(ui));
    SettingsScreenModel *settings = openSettings(ui);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->keepRunning());
    ASSERT_TRUE(ui.click(QStringLiteral("keepRunningSwitch")));
    EXPECT_TRUE(settings->keepRunning());
    EXPECT_TRUE(ui.app().providers().localDbService->getSetting(AppProviders::kKeepRunning, false));
    ASSERT_TRUE(ui.click(QStringLiteral("startAtLoginSwitch")));
    EXPECT_TRUE(ui.autostart.isEnabled());
    EXPECT_TRUE(ui.autostart.isHidden());

    QSignalSpy finished(&ui.app().root(), &TarvexApp::shutdownFinished);
    ui.view().close();
    EXPECT_TRUE(ui.waitUntil([&] { return !ui.view().isVisible(); }));
    QTest::qWait(200);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(ui.app().root().isClosing());
    EXPECT_TRUE(ui.app().providers().connectionService->isConnected(phone.node.id()));
    ASSERT_TRUE(phone.sendClipboardText(QStringLiteral("written while hidden")));
    EXPECT_TRUE(ui.waitUntil([&] {
        const auto text = ui.clipboard.readText();
        return text.ok() && text.value() == QStringLiteral("written while hidden");
    }));

    // Off again: a login start shows the window; the next close ends the program.
    ui.statusIcon.trigger(StatusMenu::kOpen);
    EXPECT_TRUE(ui.waitUntil([&] { return ui.view().isVisible(); }));
    ASSERT_TRUE(ui.click(QStringLiteral("keepRunningSwitch")));
    EXPECT_TRUE(ui.autostart.isEnabled());
    EXPECT_FALSE(ui.autostart.isHidden());
    ui.view().close();
    ASSERT_TRUE(finished.wait(5000));
}

// Without a status area a hidden window could not be brought back: the switch is off and
// disabled, and the close button ends the program whatever was stored.
TEST(KeepRunningTest, WithoutAStatusAreaCloseEndsTheProgram)
{
    ScreenHarness ui;
    ui.statusIcon.setAvailable(false);
    ASSERT_TRUE(ui.start());
    ASSERT_TRUE(ui.app().providers().localDbService->setSetting(AppProviders::kKeepRunning, true));
    SettingsScreenModel *settings = openSettings(ui);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->canKeepRunning());
    EXPECT_FALSE(settings->keepRunning());
    EXPECT_FALSE(ui.find(QStringLiteral("keepRunningSwitch"))->isEnabled());
    EXPECT_TRUE(ui.statusIcon.menu().isEmpty());
    QSignalSpy finished(&ui.app().root(), &TarvexApp::shutdownFinished);
    ui.view().close();
    ASSERT_TRUE(finished.wait(5000));
}

// The login entry starts this program, hidden through the environment when asked, and is a
// valid desktop entry.
TEST(AutostartTest, EntryStartsTheProgramAndIsRemovedWhenOff)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("autostart/tarvex.desktop"));
    platform::XdgAutostart autostart(path, QStringLiteral("/opt/my apps/tarvex"));
    EXPECT_FALSE(autostart.isEnabled());
    ASSERT_TRUE(autostart.setEnabled(true, true));
    ASSERT_TRUE(autostart.isEnabled());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=env TARVEX_START_HIDDEN=1 \"/opt/my apps/tarvex\"\n")))
        << entry.toStdString();
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        QProcess validate;
        validate.start(validator, {path});
        ASSERT_TRUE(validate.waitForFinished(10000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    }
    ASSERT_TRUE(autostart.setEnabled(true, false));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(QStringLiteral("\nExec=\"/opt/my apps/tarvex\"\n")));
    ASSERT_TRUE(autostart.setEnabled(false, false));
    EXPECT_FALSE(QFileInfo::exists(path));
}

namespace {

// The application with its notifications going to a bus of the test's own, where a
// notification service may or may not be.
class NotificationsTest : public ::testing::Test
{
protected:
    void start(bool withService)
    {
        ASSERT_TRUE(bus.isRunning());
        if (withService) {
            service = std::make_unique<NotificationService>(serviceConnection.bus());
            ASSERT_TRUE(serviceConnection.bus().registerObject(platform::DbusNotifications::kPath, service.get(),
                                                               QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(serviceConnection.bus().registerService(platform::DbusNotifications::kService));
        }
        notifications = std::make_unique<platform::DbusNotifications>(appConnection.bus(), QStringLiteral("Tarvex"),
                                                                      2s);
        ui.notifications = notifications.get();
        ASSERT_TRUE(ui.start());
        ASSERT_TRUE(office.link(ui));
    }
    // The window out of sight, as after a close with the application running on.
    void hideWindow()
    {
        ui.windowControl().hide();
        ASSERT_TRUE(ui.waitUntil([&] { return !ui.app().platform().windowControl->isInForeground(); }));
    }
    bool dialogOpen() { return ui.findObject(QStringLiteral("receiveDialog")) != nullptr; }
    QCoro::Task<bool> offer(const QString &name)
    {
        return office.service->sendFiles(office.appId, {office.file(name, QByteArray(3000, 'x'))});
    }
    size_t shownCount() const { return service ? service->shown.size() : 0; }

    TestBus bus;
    TestBus::Connection serviceConnection{bus};
    TestBus::Connection appConnection{bus};
    std::unique_ptr<NotificationService> service;
    std::unique_ptr<platform::DbusNotifications> notifications;
    ScreenHarness ui;
    LinkedPeer office{QStringLiteral("Office PC")};
};

} // namespace

// While the window is out of sight an offer is also shown as a notification: "受信する"
// accepts and closes the dialog, "拒否" refuses, and the completed reception is announced with
// "開く". With the window in front the dialog alone asks.
TEST_F(NotificationsTest, OffersAreAnsweredFromTheNotification)
{
    start(true);
    hideWindow();

    QCoro::Task<bool> accepted = offer(QStringLiteral("report.txt"));
    ASSERT_TRUE(ui.waitUntil([&] { return shownCount() == 1; }));
    const NotificationService::Shown asked = service->shown[0];
    EXPECT_EQ(asked.summary, QStringLiteral("ファイルを受信しますか？"));
    EXPECT_TRUE(asked.body.startsWith(QStringLiteral("Office PC から 1 件\n・ report.txt（3 KB）"))) << asked.body.toStdString();
    EXPECT_EQ(asked.actions, QStringList({QStringLiteral("accept"), QStringLiteral("受信する"), QStringLiteral("refuse"),
                                          QStringLiteral("拒否"), QStringLiteral("default"), QStringLiteral("開く")}));
    EXPECT_TRUE(dialogOpen());
    service->invoke(asked.id, QStringLiteral("accept"));
    EXPECT_TRUE(await(std::move(accepted)));
    EXPECT_TRUE(ui.waitUntil([&] { return !dialogOpen(); }));
    ASSERT_TRUE(ui.waitUntil([&] { return shownCount() == 2; }));
    EXPECT_EQ(service->shown[1].summary, QStringLiteral("保存が完了しました（1 件）"));
    EXPECT_EQ(service->shown[1].actions, QStringList({QStringLiteral("open"), QStringLiteral("開く")}));
    EXPECT_TRUE(QFileInfo::exists(QDir(ui.app().providers().transfers().saveDir()).filePath(QStringLiteral("report.txt"))));

    QCoro::Task<bool> refused = offer(QStringLiteral("unwanted.txt"));
    ASSERT_TRUE(ui.waitUntil([&] { return shownCount() == 3; }));
    service->invoke(service->shown[2].id, QStringLiteral("refuse"));
    EXPECT_FALSE(await(std::move(refused)));
    EXPECT_TRUE(ui.waitUntil([&] { return !dialogOpen(); }));
    // The answered offer's notification is taken down.
    EXPECT_TRUE(ui.waitUntil([&] {
        return std::find(service->closedIds.begin(), service->closedIds.end(), service->shown[2].id)
            != service->closedIds.end();
    }));

    // In front: only the dialog asks.
    ui.windowControl().bringForward();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().platform().windowControl->isInForeground(); }));
    QCoro::Task<bool> inWindow = offer(QStringLiteral("seen.txt"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveDialog")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("receiveAccept")));
    EXPECT_TRUE(await(std::move(inWindow)));
    QTest::qWait(200);
    EXPECT_EQ(shownCount(), 3u);
}

// A PIN pairing while the window is hidden: the notification brings the window forward with
// the approval dialog; once answered there, the notification is taken down.
TEST_F(NotificationsTest, APinPairingWhileHiddenBringsTheWindowBack)
{
    start(true);
    hideWindow();
    QCoro::Task<std::optional<bool>> answer =
        showPinApprovalDialog(&ui.router(), QStringLiteral("Pixel 8"), QStringLiteral("482913"));
    ASSERT_TRUE(ui.waitUntil([&] { return shownCount() == 1; }));
    EXPECT_EQ(service->shown[0].summary, QStringLiteral("ペアリングの要求"));
    EXPECT_EQ(service->shown[0].body, QStringLiteral("Pixel 8 が接続しようとしています\n確認コード: 482913"));
    EXPECT_FALSE(ui.view().isVisible());
    service->invoke(service->shown[0].id, QStringLiteral("default"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.view().isVisible(); }));
    ASSERT_TRUE(ui.click(QStringLiteral("pinApprove")));
    EXPECT_EQ(await(std::move(answer)), std::optional<bool>(true));
    EXPECT_TRUE(ui.waitUntil([&] { return service->closedIds == std::vector<uint>{service->shown[0].id}; }));
}

// No notification service on the bus: the offer is still asked in the window.
TEST_F(NotificationsTest, WithoutAServiceTheWindowStillAsks)
{
    start(false);
    hideWindow();
    QCoro::Task<bool> accepted = offer(QStringLiteral("report.txt"));
    ASSERT_TRUE(ui.waitUntil([&] { return dialogOpen(); }));
    ui.windowControl().bringForward();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveDialog")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("receiveAccept")));
    EXPECT_TRUE(await(std::move(accepted)));
}

#include "desktop_test.moc"
