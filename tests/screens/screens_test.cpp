#include "core/notices/notices.h"
#include "core/theme/app_theme.h"
#include "features/pairing/domain/pairing_repository.h"
#include "screens/screen_harness.h"
#include "shared/providers/app_providers.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "support/node.h"

#include <QDir>
#include <QQuickItem>

#include <QSet>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// Pairs node with the application by PIN as a second device would: the node connects, the
// application's user sees the approval dialog. Returns the node's result; the caller answers.
QCoro::Task<std::optional<Device>> pairFrom(Node *node, DiscoveredDevice target, QString *code,
                                            std::shared_ptr<OneShot<bool>> cancel = std::make_shared<OneShot<bool>>())
{
    co_return co_await node->service->pairWithPin(target, cancel, [code](QString c) { *code = c; });
}

DiscoveredDevice appAsSeen(ScreenHarness &ui)
{
    const DeviceIdentity &identity = *ui.app().providers().deviceIdentity;
    return {identity.deviceId(), identity.deviceName(), QStringLiteral("linux"),
            QStringLiteral("127.0.0.1"), {}};
}

ConnectionServiceConfig towards(ScreenHarness &ui)
{
    return forPeer(ui.app().providers().connectionService->listeningPort());
}

} // namespace

// First run: slides, skip or finish, and the next start opens home directly.
TEST(OnboardingTest, SkipOrFinishStoresTheFlagAndLandsHome)
{
    platform::FolderPaths store;
    {
        ScreenHarness ui(QStringLiteral("Mac"), &store);
        ASSERT_TRUE(ui.start());
        EXPECT_EQ(ui.location(), QStringLiteral("/onboarding"));
        EXPECT_EQ(ui.text(QStringLiteral("nextButton")), QStringLiteral("次へ"));
        // A swipe to the last page changes the button.
        QQuickItem *pager = ui.find(QStringLiteral("pager"));
        ASSERT_TRUE(pager);
        pager->setProperty("currentIndex", 2);
        EXPECT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("nextButton")) == QStringLiteral("はじめる"); }));
        ASSERT_TRUE(ui.click(QStringLiteral("skipButton")));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/"); }));
        EXPECT_TRUE(ui.isShown(QStringLiteral("homeScreen")));
        EXPECT_TRUE(ui.app().providers().localDbService->getSetting(QStringLiteral("onboarding_seen"), false));
    }
    ScreenHarness again(QStringLiteral("Mac"), &store);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.location(), QStringLiteral("/"));

    ScreenHarness fresh;
    ASSERT_TRUE(fresh.start());
    // The pager shows this page and has come to rest on it.
    const auto pagerRestsOn = [&](int page) {
        QObject *pager = fresh.findObject(QStringLiteral("pager"));
        const auto *list = pager->property("contentItem").value<QQuickItem *>();
        const auto *current = list ? list->property("currentItem").value<QQuickItem *>() : nullptr;
        return pager->property("currentIndex").toInt() == page && current
               && qAbs(list->property("contentX").toReal() - current->x()) < 0.5;
    };
    const char *labels[] = {"次へ", "次へ", "はじめる"};
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(fresh.text(QStringLiteral("nextButton")), QString::fromUtf8(labels[page]));
        ASSERT_TRUE(fresh.click(QStringLiteral("nextButton")));
        if (page < 2) {
            ASSERT_TRUE(fresh.waitUntil([&] { return pagerRestsOn(page + 1); }));
        }
    }
    ASSERT_TRUE(fresh.waitUntil([&] { return fresh.location() == QStringLiteral("/"); }));
}

// Push and back return to the screen below; an unknown location shows the error page.
TEST(RouterTest, PushBackAndUnknownLocations)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("scanQrButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/pairing/scan"); }));
    EXPECT_EQ(ui.router().depth(), 2);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("backButton")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("backButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/"); }));
    EXPECT_EQ(ui.router().depth(), 1);

    ui.router().push(QStringLiteral("/no/such/place"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("errorScreen")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("errorHomeButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/") && ui.router().depth() == 1; }));
}

// A PIN pairing from a second device asks this user; the dialog shows the peer's six digits.
// "承認" pairs both sides and the home screen follows the connection without any action.
TEST(HomeTest, PairedDeviceIsListedAndFollowsItsConnection)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
    EXPECT_EQ(ui.text(QStringLiteral("countsText")), QStringLiteral("登録 0 台 / 接続中 0 台"));
    EXPECT_TRUE(ui.isShown(QStringLiteral("emptyDevices")));

    Node phone(QStringLiteral("Pixel"), towards(ui));
    QString code;
    QCoro::Task<std::optional<Device>> pairing = pairFrom(&phone, appAsSeen(ui), &code);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pinApprovalDialog")); }));
    ASSERT_TRUE(ui.waitUntil([&] { return !code.isEmpty(); }));
    EXPECT_EQ(ui.text(QStringLiteral("pinCode")), code);
    EXPECT_EQ(ui.text(QStringLiteral("pinMessage")), QStringLiteral("Pixel が接続しようとしています"));
    ASSERT_TRUE(ui.click(QStringLiteral("pinApprove")));
    const std::optional<Device> paired = await(std::move(pairing));
    ASSERT_TRUE(paired);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("countsText")) == QStringLiteral("登録 1 台 / 接続中 1 台"); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("emptyDevices")));
    EXPECT_EQ(ui.text(QStringLiteral("stateText")), QStringLiteral("接続中"));
    EXPECT_EQ(ui.dotState(QStringLiteral("stateDot")), QStringLiteral("connected"));
    EXPECT_EQ(ui.find(QStringLiteral("platformIcon"))->property("name").toString(), QStringLiteral("computer"));

    await(phone.service->closeAll());
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("stateText")) == QStringLiteral("未接続"); }));
    EXPECT_EQ(ui.text(QStringLiteral("countsText")), QStringLiteral("登録 1 台 / 接続中 0 台"));
    EXPECT_EQ(ui.dotState(QStringLiteral("stateDot")), QStringLiteral("disconnected"));
    phone.stored.insert(paired->deviceId, *paired);
    Device back = *paired;
    back.port = ui.app().providers().connectionService->listeningPort();
    EXPECT_TRUE(await(phone.service->reconnect(back)));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("stateText")) == QStringLiteral("接続中"); }));
    EXPECT_EQ(ui.text(QStringLiteral("countsText")), QStringLiteral("登録 1 台 / 接続中 1 台"));
}

// Where the clipboard is synced only while the window has focus, the home screen says so and
// its link opens the README's section on it; elsewhere nothing is said.
TEST(HomeTest, TheClipboardsFocusLimitIsSaidOnlyWhereItApplies)
{
    for (const bool followsFocus : {false, true}) {
        ScreenHarness ui;
        ui.clipboard.setFollowsFocus(followsFocus);
        ASSERT_TRUE(ui.start());
        ui.router().goHome();
        ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
        EXPECT_EQ(ui.isShown(QStringLiteral("clipboardFocusNotice")), followsFocus);
        if (!followsFocus)
            continue;
        EXPECT_EQ(ui.text(QStringLiteral("clipboardFocusNoticeText")),
                  QStringLiteral("このデスクトップでは、Tarvex のウィンドウが前面にあるときだけクリップボードを同期できます"));
        // The page laid out: a click before that lands where the link is not yet.
        ASSERT_TRUE(QQuickTest::qWaitForPolish(&ui.view()));
        ASSERT_TRUE(ui.click(QStringLiteral("clipboardFocusNoticeLink")));
        ASSERT_EQ(ui.urlOpener.opened.size(), 1);
        const QUrl help = ui.urlOpener.opened.last();
        EXPECT_EQ(help.fragment(), QStringLiteral("wayland-desktops"));
        EXPECT_TRUE(help.path().endsWith(QLatin1String("README.md"))) << help.toString().toStdString();
    }
}

// A device that gives up its PIN pairing takes its question with it: the dialog closes, and
// the next device's pairing is asked.
TEST(PinApprovalTest, ADeviceThatHangsUpClosesItsQuestion)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    Node phone(QStringLiteral("Pixel"), towards(ui));
    QString code;
    auto cancel = std::make_shared<OneShot<bool>>();
    QCoro::Task<std::optional<Device>> pairing = pairFrom(&phone, appAsSeen(ui), &code, cancel);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pinApprovalDialog")); }));
    cancel->complete(true);
    EXPECT_EQ(await(std::move(pairing)), std::nullopt);
    EXPECT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("pinApprovalDialog")); }));

    Node tablet(QStringLiteral("Tab"), towards(ui));
    QString next;
    QCoro::Task<std::optional<Device>> second = pairFrom(&tablet, appAsSeen(ui), &next);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pinApprovalDialog")); }));
    EXPECT_EQ(ui.text(QStringLiteral("pinMessage")), QStringLiteral("Tab が接続しようとしています"));
    ASSERT_TRUE(ui.click(QStringLiteral("pinApprove")));
    EXPECT_TRUE(await(std::move(second)));
}

// "拒否" refuses, and so does Escape; so does a request that finds no screen within the wait.
TEST(PinApprovalTest, RefusedOrWithoutAScreenPairsNothing)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    for (const bool byKey : {false, true}) {
        Node phone(QStringLiteral("Pixel"), towards(ui));
        QString code;
        QCoro::Task<std::optional<Device>> pairing = pairFrom(&phone, appAsSeen(ui), &code);
        ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pinApprovalDialog")); }));
        ASSERT_TRUE(ui.settle()); // a key pressed while the dialog opens goes elsewhere
        if (byKey)
            QTest::keyClick(&ui.view(), Qt::Key_Escape);
        else
            ASSERT_TRUE(ui.click(QStringLiteral("pinRefuse")));
        EXPECT_EQ(await(std::move(pairing)), std::nullopt) << (byKey ? "Escape" : "拒否");
        EXPECT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("pinApprovalDialog")); }));
        EXPECT_TRUE(ui.app().providers().pairingRepository->pairedDevices().empty());
    }

    // No window at all: the request waits its 25 steps for a screen, then is refused.
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo info(QStringLiteral("Headless"));
    platform::FolderPaths paths;
    platform::ScriptedLifecycle lifecycle;
    platform::FixedNetworkInterfaces interfaces;
    platform::MemoryClipboard clipboard;
    QQuickView unused;
    platform::QuickWindowControl control(&unused);
    AppOptions options;
    options.connections.listenAddress = QHostAddress::LocalHost;
    options.connections.listenPort = 0;
    options.discovery.udpPort = 0;
    options.durations.navigatorStep = 20ms;
    auto started = await(Application::main({&keychain, &info, &paths, &control, &lifecycle, nullptr,
                                            &interfaces, &clipboard},
                                           nullptr, options));
    ASSERT_TRUE(started.ok());
    Node other(QStringLiteral("Pixel 2"), forPeer(started.value()->providers().connectionService->listeningPort()));
    const DeviceIdentity &identity = *started.value()->providers().deviceIdentity;
    QString ignored;
    EXPECT_EQ(await(pairFrom(&other, {identity.deviceId(), identity.deviceName(), QStringLiteral("linux"),
                                      QStringLiteral("127.0.0.1"), {}}, &ignored)),
              std::nullopt);
    await(started.value()->root().onWindowClose());
}

// The rename dialog trims; a name of spaces changes nothing. Unknown platforms get the generic
// icon.
TEST(HomeTest, RenameTrimsAndUnknownPlatformsGetTheGenericIcon)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
    const struct
    {
        const char *typed;
        const char *expected;
    } cases[] = {{"   ", "Mac"}, {"  居間の Mac  ", "居間の Mac"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(ui.click(QStringLiteral("renameButton")));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("renameField")); }));
        ASSERT_TRUE(ui.settle()); // the dialog in its place
        EXPECT_EQ(ui.text(QStringLiteral("renameField")), ui.text(QStringLiteral("deviceName")));
        // The buttons sit below the field: a click on the field never presses one.
        EXPECT_LE(ui.sceneRect(QStringLiteral("renameField")).bottom(), ui.sceneRect(QStringLiteral("renameSave")).top());
        ui.typeText(QStringLiteral("renameField"), QString::fromUtf8(c.typed));
        ASSERT_TRUE(ui.click(QStringLiteral("renameSave")));
        ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("renameField")); }));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("deviceName")) == QString::fromUtf8(c.expected); }));
        EXPECT_EQ(ui.app().providers().deviceIdentity->deviceName(), QString::fromUtf8(c.expected));
    }

    Device odd{QStringLiteral("odd-1"), QStringLiteral("Watch"), QStringLiteral("tizen"),
               QStringLiteral("10.0.0.9"), 41235, QString(), QDateTime::currentDateTime()};
    ASSERT_TRUE(ui.app().providers().pairingRepository->save(odd).ok());
    ASSERT_TRUE(ui.waitUntil([&] { return ui.find(QStringLiteral("platformIcon")) != nullptr; }));
    EXPECT_EQ(ui.find(QStringLiteral("platformIcon"))->property("name").toString(), QStringLiteral("devices_other"));
    EXPECT_EQ(ui.text(QStringLiteral("stateText")), QStringLiteral("未接続"));
}

// At the window's minimum size every control of home and the transfer screen is whole and
// inside the window; on a wide screen the content keeps a readable width, centred, and the
// feature cards' texts start on one line.
TEST(HomeTest, ContentWholeAtTheMinimumAndCentredWhenWide)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
    const auto featureTitleXs = [&] {
        QSet<qreal> xs;
        for (QQuickItem *title : ui.findAll(QStringLiteral("featureTitle")))
            xs.insert(title->mapToScene(QPointF(0, 0)).x());
        return xs;
    };
    ASSERT_TRUE(ui.resize(1920, 1080));
    EXPECT_EQ(featureTitleXs().size(), 1) << "three cards, one line";
    EXPECT_EQ(ui.findAll(QStringLiteral("featureTitle")).size(), 3);
    const QRectF card = ui.sceneRect(QStringLiteral("connectionCard"));
    EXPECT_LE(card.width(), 720);
    EXPECT_NEAR(card.center().x(), 960, 1.0);

    ASSERT_TRUE(ui.resize(400, 600));
    EXPECT_EQ(featureTitleXs().size(), 1);
    ui.router().push(AppRouter::kTransfer);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pickFolderButton")); }));
    ASSERT_TRUE(ui.settle()); // the page in its place
    ASSERT_TRUE(QQuickTest::qWaitForPolish(&ui.view()));
    for (const char *name : {"pickFilesButton", "pickFolderButton", "sendButton", "openSaveFolder"}) {
        const QRectF shown = ui.sceneRect(QString::fromLatin1(name));
        EXPECT_GE(shown.left(), 0) << name;
        EXPECT_LE(shown.right(), 400) << name;
        QQuickItem *button = ui.find(QString::fromLatin1(name));
        EXPECT_GE(button->width(), button->implicitWidth()) << name; // no label cut short
    }
}

// The save folder tile, the switch shared with the providers, and the opener's failure.
TEST(SettingsTest, SwitchSaveFolderAndOpenerFailure)
{
    ScreenHarness ui;
    AppOptions options;
    options.folderOpenerProgram = QStringLiteral("false"); // exits 1: the folder cannot be shown
    ASSERT_TRUE(ui.start(options));
    ui.router().push(QStringLiteral("/settings"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("settingsScreen")); }));
    AppProviders &providers = ui.app().appProviders();

    EXPECT_TRUE(ui.findObject(QStringLiteral("autoSyncSwitch"))->property("checked").toBool());
    EXPECT_EQ(ui.text(QStringLiteral("pathTitle")), QStringLiteral("デフォルト"));
    EXPECT_TRUE(ui.isShown(QStringLiteral("changePathButton")));
    EXPECT_FALSE(ui.isShown(QStringLiteral("resetPathButton")));
    EXPECT_FALSE(ui.isShown(QStringLiteral("pathWarning")));

    ASSERT_TRUE(ui.click(QStringLiteral("autoSyncSwitch")));
    ASSERT_TRUE(ui.waitUntil([&] { return !providers.autoSync(); }));
    EXPECT_FALSE(ui.app().providers().localDbService->getSetting(QStringLiteral("auto_sync"), true));
    ASSERT_TRUE(await(providers.toggle(true)).ok());
    EXPECT_TRUE(ui.waitUntil([&] { return ui.findObject(QStringLiteral("autoSyncSwitch"))->property("checked").toBool(); }));

    const QString picked = ui.paths->filePath(QStringLiteral("picked"));
    QDir().mkpath(picked);
    ui.folderPicker.answer = std::nullopt; // cancelled: nothing changes
    const int opened = ui.folderPicker.opened;
    ASSERT_TRUE(ui.click(QStringLiteral("changePathButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.folderPicker.opened == opened + 1; }));
    QTest::qWait(100);
    EXPECT_EQ(ui.text(QStringLiteral("pathTitle")), QStringLiteral("デフォルト"));
    EXPECT_FALSE(ui.isShown(QStringLiteral("snackBar")));
    ui.folderPicker.opens = false; // no dialog could be shown: said on the screen
    ASSERT_TRUE(ui.click(QStringLiteral("changePathButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("snackBar")); }));
    EXPECT_EQ(ui.text(QStringLiteral("snackBarText")), QStringLiteral("フォルダ選択ダイアログを開けませんでした"));
    EXPECT_EQ(ui.text(QStringLiteral("pathTitle")), QStringLiteral("デフォルト"));
    ui.app().notices().dismiss();
    ui.folderPicker.opens = true;
    ui.folderPicker.answer = picked;
    ASSERT_TRUE(ui.click(QStringLiteral("changePathButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("pathTitle")) == picked; }));
    EXPECT_EQ(ui.text(QStringLiteral("pathSubtitle")), QStringLiteral("カスタム"));
    EXPECT_TRUE(ui.isShown(QStringLiteral("resetPathButton")));
    EXPECT_FALSE(ui.isShown(QStringLiteral("pathWarning")));
    EXPECT_EQ(ui.app().providers().localDbService->getSetting(QStringLiteral("download_path"), QString()), picked);

    // The folder goes away outside the application: the next showing of the screen warns.
    QDir(picked).removeRecursively();
    ui.router().back();
    ui.router().push(QStringLiteral("/settings"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pathWarning")); }));

    ASSERT_TRUE(ui.click(QStringLiteral("openFolderButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("snackBar")); }));
    EXPECT_EQ(ui.text(QStringLiteral("snackBarText")), QStringLiteral("フォルダを開けませんでした\n保存先: ") + picked);

    ASSERT_TRUE(ui.click(QStringLiteral("resetPathButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("pathTitle")) == QStringLiteral("デフォルト"); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("resetPathButton")));
    EXPECT_EQ(providers.downloadPath(), QString());

    // The bundled privacy policy is written out and handed to the browser.
    ASSERT_TRUE(ui.click(QStringLiteral("privacyRow")));
    ASSERT_EQ(ui.urlOpener.opened.size(), 1);
    EXPECT_TRUE(ui.urlOpener.opened[0].isLocalFile());
    EXPECT_TRUE(QFile::exists(ui.urlOpener.opened[0].toLocalFile()));
}

// The desktop's dark preference selects the dark colours, at start and when it changes.
TEST(ThemeTest, DarkPreferenceGivesTheDarkTheme)
{
    ScreenHarness ui;
    ui.colorScheme.setDark(true);
    ASSERT_TRUE(ui.start());
    EXPECT_TRUE(AppTheme::instance().isDark());
    QQuickItem *page = ui.find(QStringLiteral("onboardingScreen"));
    ASSERT_TRUE(page);
    const QColor background = page->property("background").value<QQuickItem *>()->property("color").value<QColor>();
    EXPECT_EQ(background, QColor(0x12, 0x13, 0x18));
    ui.colorScheme.setDark(false);
    EXPECT_FALSE(AppTheme::instance().isDark());
    EXPECT_TRUE(ui.waitUntil([&] {
        return page->property("background").value<QQuickItem *>()->property("color").value<QColor>()
               == AppTheme::instance().background();
    }));
}

// A provider that start-up did not give its value fails loudly, naming the provider.
TEST(ProvidersTest, AProviderWithoutItsValueNamesItself)
{
    const ServiceProviders none;
    try {
        none.connections();
        ADD_FAILURE() << "no error";
    } catch (const ProviderMissing &missing) {
        EXPECT_TRUE(QString::fromUtf8(missing.what()).startsWith(QStringLiteral("connectionServiceProvider ")));
        EXPECT_TRUE(QString::fromUtf8(missing.what()).contains(QStringLiteral("起動ルーチン")));
    }
}
