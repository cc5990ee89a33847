#include "core/notices/notices.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/domain/pairing_repository.h"
#include "screens/screen_harness.h"
#include "shared/providers/app_providers.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "support/clipboard_util.h"
#include "support/node.h"

#include <QQuickItem>
#include <QUuid>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// The application with a short clipboard poll, showing the clipboard screen.
class ClipboardScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AppOptions options;
        options.clipboard.pollInterval = 20ms;
        ASSERT_TRUE(ui.start(options));
        ui.router().push(QStringLiteral("/clipboard"));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("clipboardScreen")); }));
        ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    }

    ClipboardRepository &history() { return *ui.app().providers().clipboardRepository; }
    size_t historySize() { return history().previews().size(); }
    QString text(const char *name, int row) { return ui.text(QString::fromLatin1(name) + QString::number(row)); }
    bool shown(const char *name, int row = -1)
    {
        return ui.isShown(QString::fromLatin1(name) + (row < 0 ? QString() : QString::number(row)));
    }
    bool click(const char *name, int row) { return ui.click(QString::fromLatin1(name) + QString::number(row)); }
    QString notice() { return ui.app().notices().isVisible() ? ui.app().notices().text() : QString(); }
    // Lets the watcher poll several times: what it would record has been recorded by then.
    static void letPoll() { QTest::qWait(150); }

    ClipboardItem saved(const char *type, const QString &content, const char *mime = nullptr)
    {
        ClipboardItem item{QUuid::createUuid().toString(QUuid::WithoutBraces), QString::fromLatin1(type),
                           content.toUtf8(), mime ? std::optional(QString::fromLatin1(mime)) : std::nullopt,
                           std::nullopt, QDateTime::currentDateTime().addSecs(qint64(historySize()))};
        EXPECT_TRUE(await(history().save(item)).ok());
        return item;
    }

    ScreenHarness ui;
};

// A second device on loopback, stored by the application under its name and connected to it.
struct Phone
{
    explicit Phone(ScreenHarness &ui) : node(QStringLiteral("Pixel 8"))
    {
        const ServiceProviders &app = ui.app().providers();
        const QString key = node.crypto.generateSessionKey();
        const Device appOnPhone{app.deviceIdentity->deviceId(), app.deviceIdentity->deviceName(),
                                QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                                app.connectionService->listeningPort(), key, QDateTime::currentDateTime()};
        node.stored.insert(appOnPhone.deviceId, appOnPhone);
        appId = appOnPhone.deviceId;
        EXPECT_TRUE(app.pairingRepository->save(node.storedAs(key, node.port())).ok());
        EXPECT_TRUE(await(node.service->reconnect(appOnPhone)));
        EXPECT_TRUE(ui.waitUntil([&] { return app.connectionService->isConnected(node.id()); }));
    }
    bool send(const char *type, const QString &content)
    {
        return await(node.service->sendTo(appId, ClipboardSyncService::syncMessage(change(type, content))));
    }
    int clipboardMessages() const
    {
        int count = 0;
        for (const PeerMessage &message : node.received)
            count += message.type() == QLatin1String("CLIPBOARD_SYNC");
        return count;
    }

    Node node;
    QString appId;
};

} // namespace

// Where the clipboard is synced only while the window has focus, the clipboard screen says so
// above the history, with the link to the explanation.
TEST(ClipboardFocusNoticeTest, SaidAboveTheHistoryWithItsLink)
{
    ScreenHarness ui;
    ui.clipboard.setFollowsFocus(true);
    ASSERT_TRUE(ui.start());
    ui.router().push(QStringLiteral("/clipboard"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("clipboardScreen")); }));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("clipboardFocusNotice")); }));
    EXPECT_EQ(ui.text(QStringLiteral("clipboardFocusNoticeText")), QStringLiteral("このデスクトップでは、Tarvex のウィンドウが前面にあるときだけクリップボードを同期できます"));
    EXPECT_LT(ui.sceneRect(QStringLiteral("clipboardFocusNotice")).bottom(),
              ui.sceneRect(QStringLiteral("emptyHistory")).top());
    ASSERT_TRUE(ui.click(QStringLiteral("clipboardFocusNoticeLink")));
    ASSERT_EQ(ui.urlOpener.opened.size(), 1);
    EXPECT_EQ(ui.urlOpener.opened.last().fragment(), QStringLiteral("wayland-desktops"));
}

// An empty history shows only the sync button and the empty text; a sync of an empty clipboard
// still says so and records nothing, and one of a secret says that it is not synced. Peers'
// values come in at the top at once, under the name the application stored for the sender, or
// "相手" once it has no record of it.
TEST_F(ClipboardScreenTest, EmptyStateThenPeersValuesAtTheTop)
{
    EXPECT_TRUE(shown("syncButton"));
    EXPECT_FALSE(shown("clearButton"));
    EXPECT_TRUE(shown("emptyHistory"));
    EXPECT_EQ(ui.text(QStringLiteral("emptyHistory")), QStringLiteral("履歴はまだありません"));
    EXPECT_FALSE(shown("historyList"));

    ASSERT_TRUE(ui.click(QStringLiteral("syncButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return notice() == QStringLiteral("クリップボードを同期しました"); }));
    letPoll();
    EXPECT_EQ(historySize(), 0u);
    EXPECT_TRUE(shown("emptyHistory"));
    // A password manager's secret is not sent, and the notice does not claim it was.
    ui.clipboard.writeSecretText(QStringLiteral("hunter2"));
    ASSERT_TRUE(ui.click(QStringLiteral("syncButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return notice() == QStringLiteral("パスワードマネージャーの秘密の内容は同期しません"); }));
    letPoll();
    EXPECT_EQ(historySize(), 0u);

    Phone phone(ui);
    const struct
    {
        const char *type;
        const char *content;
        const char *source;
        const char *icon;
        bool forget; // the application drops its record of the phone before this value
    } values[] = {
        {"text", "電話からのテキスト", "Pixel 8 から", "text_snippet", false},
        {"url", "https://example.com/a?b=1", "Pixel 8 から", "link", false},
        {"text", "名前の分からない相手から", "相手 から", "text_snippet", true},
    };
    for (const auto &v : values) {
        if (v.forget) { // the link stays up; only the stored record goes
            ASSERT_TRUE(ui.app().providers().localDbService->deviceBox().remove(phone.node.id()).ok());
        }
        ASSERT_TRUE(phone.send(v.type, QString::fromUtf8(v.content)));
        ASSERT_TRUE(ui.waitUntil([&] { return text("itemText", 0) == QString::fromUtf8(v.content); })) << v.content;
        EXPECT_EQ(text("itemSource", 0), QString::fromUtf8(v.source));
        EXPECT_EQ(ui.find(QStringLiteral("typeIcon0"))->property("name").toString(), QString::fromUtf8(v.icon));
        EXPECT_EQ(shown("openButton", 0), QLatin1String(v.type) == QLatin1String("url"));
        EXPECT_TRUE(shown("copyButton", 0));
    }
    EXPECT_FALSE(shown("emptyHistory"));
    EXPECT_TRUE(shown("clearButton"));
    // Newest first: the earlier values moved down.
    EXPECT_EQ(text("itemText", 1), QString::fromUtf8(values[1].content));
    EXPECT_EQ(text("itemText", 2), QString::fromUtf8(values[0].content));
    EXPECT_EQ(historySize(), std::size(values));
}

// Copying a text or a picture back writes it whole to the clipboard without recording or
// sending it again. Pictures show at their size, scaled down to the row's width
// when wider, and "画像" when their Base64 cannot be decoded. A URL that the desktop cannot open
// says so; one that does not parse is not handed to it.
TEST_F(ClipboardScreenTest, CopyBackPicturesAndOpeningUrls)
{
    Phone phone(ui);
    const QByteArray wide = noisyPng(Qt::red, 1200, 300).toBase64();
    const QByteArray small = noisyPng(Qt::blue, 40, 30).toBase64();
    saved("image", QString::fromLatin1(wide), "image/png");                // row 5
    saved("image", QStringLiteral("iVBORw0KGgo*damaged*"), "image/png");    // row 4
    saved("image", QString::fromLatin1(small), "image/png");               // row 3
    saved("url", QStringLiteral("https://exa mple.com/"));                  // row 2
    saved("url", QStringLiteral("https://example.com/ページ"));              // row 1
    // Long enough to stay in the store's file: the row lists its start, the copy is whole.
    const QString longText = QStringLiteral("元に戻すテキスト: ") + QString(20000, QChar(0x9577));
    saved("text", longText);                                               // row 0
    ASSERT_TRUE(ui.waitUntil([&] { return text("itemText", 0).startsWith(QStringLiteral("元に戻すテキスト")); }));
    EXPECT_EQ(text("itemText", 0), longText.left(400) + QChar(0x2026));

    ASSERT_TRUE(click("copyButton", 0));
    EXPECT_EQ(ui.clipboard.readText().value(), longText);
    EXPECT_EQ(notice(), QStringLiteral("コピーしました"));
    letPoll();
    EXPECT_EQ(historySize(), 6u);
    // A picture goes back as a picture, and is neither recorded nor sent again either; one
    // whose Base64 is damaged says that it could not be copied and leaves the clipboard alone.
    ui.app().notices().dismiss();
    ASSERT_TRUE(click("copyButton", 3));
    EXPECT_EQ(notice(), QStringLiteral("コピーしました"));
    letPoll();
    EXPECT_EQ(ui.clipboard.readImage().value(), QByteArray::fromBase64(small));
    ui.app().notices().dismiss();
    ASSERT_TRUE(click("copyButton", 4));
    EXPECT_EQ(notice(), QStringLiteral("コピーできませんでした"));
    letPoll();
    EXPECT_EQ(ui.clipboard.readImage().value(), QByteArray::fromBase64(small));
    EXPECT_EQ(historySize(), 6u);
    EXPECT_EQ(phone.clipboardMessages(), 0);

    ASSERT_TRUE(ui.waitUntil([&] { return shown("imageFallback", 4); }));
    EXPECT_EQ(text("imageFallback", 4), QStringLiteral("画像"));
    EXPECT_FALSE(shown("itemImage", 4));
    const int ready = 1; // Image.Ready
    for (int row : {3, 5})
        ASSERT_TRUE(ui.waitUntil([&] { return ui.find(QStringLiteral("itemImage%1").arg(row))->property("status").toInt() == ready; }));
    QQuickItem *smallImage = ui.find(QStringLiteral("itemImage3"));
    EXPECT_EQ(smallImage->size(), QSizeF(40, 30));
    EXPECT_FALSE(shown("imageFallback", 3));
    QQuickItem *wideImage = ui.find(QStringLiteral("itemImage5"));
    const qreal rowWidth = ui.find(QStringLiteral("historyRow5"))->width();
    EXPECT_LT(wideImage->width(), rowWidth);
    EXPECT_GT(wideImage->width(), rowWidth / 2);
    EXPECT_NEAR(wideImage->height(), wideImage->width() / 4, 1.0);
    EXPECT_EQ(wideImage->property("implicitWidth").toReal(), wideImage->width()); // decoded at that size

    const struct
    {
        int row;
        bool succeeds;
        const char *notice;
        int opened;
    } opens[] = {{1, false, "開けませんでした", 1}, {1, true, "", 2}, {2, false, "", 2}};
    for (const auto &o : opens) {
        ui.app().notices().dismiss();
        ui.urlOpener.succeeds = o.succeeds;
        ASSERT_TRUE(click("openButton", o.row));
        EXPECT_EQ(notice(), QString::fromUtf8(o.notice)) << o.row << o.succeeds;
        EXPECT_EQ(ui.urlOpener.opened.size(), o.opened);
    }
    EXPECT_EQ(ui.urlOpener.opened.last(), QUrl(QStringLiteral("https://example.com/ページ")));
}

// The switch stores "auto_sync": off, a copy made elsewhere is not recorded; on again, it is,
// as this device's own. Clearing, once confirmed, empties the list at once and says so.
TEST_F(ClipboardScreenTest, SwitchStopsRecordingAndClearEmpties)
{
    LocalDbService &store = *ui.app().providers().localDbService;
    EXPECT_TRUE(ui.findObject(QStringLiteral("autoSyncSwitch"))->property("checked").toBool());
    ASSERT_TRUE(ui.click(QStringLiteral("autoSyncSwitch")));
    ASSERT_TRUE(ui.waitUntil([&] { return !store.getSetting(QStringLiteral("auto_sync"), true); }));
    EXPECT_FALSE(ui.findObject(QStringLiteral("autoSyncSwitch"))->property("checked").toBool());
    ASSERT_TRUE(ui.clipboard.writeText(QStringLiteral("copied elsewhere")));
    letPoll();
    EXPECT_EQ(historySize(), 0u);

    ASSERT_TRUE(ui.click(QStringLiteral("autoSyncSwitch")));
    ASSERT_TRUE(ui.waitUntil([&] { return store.getSetting(QStringLiteral("auto_sync"), false); }));
    ASSERT_TRUE(ui.clipboard.writeText(QStringLiteral("copied here")));
    ASSERT_TRUE(ui.waitUntil([&] { return text("itemText", 0) == QStringLiteral("copied here"); }));
    EXPECT_EQ(text("itemSource", 0), QStringLiteral("このデバイス"));
    EXPECT_EQ(historySize(), 1u);

    // Clearing asks first, naming the number of items; cancelling keeps them.
    ASSERT_TRUE(ui.click(QStringLiteral("clearButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return shown("clearDialog"); }));
    EXPECT_EQ(ui.text(QStringLiteral("clearQuestion")),
              QStringLiteral("クリップボード履歴 1 件をすべて消去します。元に戻すことはできません。"));
    ASSERT_TRUE(ui.click(QStringLiteral("clearCancel")));
    ASSERT_TRUE(ui.waitUntil([&] { return !shown("clearDialog"); }));
    EXPECT_EQ(historySize(), 1u);
    ASSERT_TRUE(ui.click(QStringLiteral("clearButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return shown("clearConfirm"); }));
    ASSERT_TRUE(ui.click(QStringLiteral("clearConfirm")));
    ASSERT_TRUE(ui.waitUntil([&] { return shown("emptyHistory"); }));
    EXPECT_EQ(notice(), QStringLiteral("履歴を消去しました"));
    EXPECT_FALSE(shown("clearButton"));
    EXPECT_FALSE(shown("historyList"));
    EXPECT_EQ(historySize(), 0u);
}
