#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/domain/pairing_repository.h"
#include "platform/memory/memory_clipboard.h"
#include "support/await.h"
#include "support/clipboard_util.h"
#include "support/node.h"
#include "support/test_util.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

QByteArray png(QColor colour)
{
    return noisyPng(colour, 40, 30);
}

// One device with everything clipboard sharing needs; its watcher polls every 20 ms.
struct ClipNode
{
    explicit ClipNode(const QString &name) : node(name) {}

    QString id() const { return node.id(); }
    std::vector<ClipboardItem> history() const { return repository.history(); }
    QString clipboardText() { return clipboard.readText().value().value_or(QString()); }

    Node node;
    platform::MemoryClipboard clipboard;
    ClipboardWatcher watcher{clipboard, {20ms, true}};
    PairingRepository pairing{*node.service, node.store};
    ClipboardRepository repository{node.store.clipboardBox()};
    ClipboardSyncService sync{*node.service, node.store, pairing, repository, watcher, {60ms}};
};

// Connects b to a over loopback; with remember, each also stores the other under its name.
void connect(ClipNode &a, ClipNode &b, bool remember)
{
    const QString key = a.node.crypto.generateSessionKey();
    const Device bOnA = b.node.storedAs(key, b.node.port());
    const Device aOnB = a.node.storedAs(key, a.node.port());
    a.node.stored.insert(b.id(), bOnA);
    b.node.stored.insert(a.id(), aOnB);
    if (remember) {
        ASSERT_TRUE(a.pairing.save(bOnA));
        ASSERT_TRUE(b.pairing.save(aOnB));
    }
    ASSERT_TRUE(await(b.node.service->reconnect(aOnB)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.node.service->isConnected(b.id()); }, 5000));
}

bool waitForHistory(const ClipNode &node, size_t size)
{
    return QTest::qWaitFor([&] { return node.history().size() >= size; }, 5000)
        && node.history().size() == size;
}

Json clipboardMessage(Json payload)
{
    Json message = Json::object();
    message["type"] = "CLIPBOARD_SYNC";
    message["payload"] = std::move(payload);
    return message;
}

class ClipboardSyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        a.sync.start();
        b.sync.start();
    }

    ClipNode a{QStringLiteral("Desk")};
    ClipNode b{QStringLiteral("Laptop")};
};

} // namespace

TEST(ClipboardSyncMessageTest, PayloadKeysInOrderAndNoNullMimeType)
{
    EXPECT_EQ(dumpJson(ClipboardSyncService::syncMessage(change("url", QStringLiteral("https://a.example/")))),
              QByteArray(R"({"type":"CLIPBOARD_SYNC","payload":{"contentType":"url","content":"https://a.example/"}})"));
    EXPECT_EQ(dumpJson(ClipboardSyncService::syncMessage(change("image", QStringLiteral("iVBORw0KGgo="), "image/png"))),
              QByteArray(R"({"type":"CLIPBOARD_SYNC","payload":{"contentType":"image","content":"iVBORw0KGgo=","mimeType":"image/png"}})"));
}

TEST_F(ClipboardSyncTest, TextAndImageReachThePeerOnceAndNothingTravelsBack)
{
    connect(a, b, true);
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("hello 世界")));
    ASSERT_TRUE(waitForHistory(b, 1));
    EXPECT_EQ(b.clipboardText(), QStringLiteral("hello 世界"));
    ClipboardItem received = b.history().front();
    EXPECT_EQ(received.contentType, QStringLiteral("text"));
    EXPECT_EQ(received.contentText(), QStringLiteral("hello 世界"));
    EXPECT_EQ(received.sourceDevice, QStringLiteral("Desk"));
    EXPECT_EQ(received.mimeType, std::nullopt);
    EXPECT_EQ(received.id.size(), 36);
    ASSERT_EQ(a.history().size(), 1u);
    EXPECT_EQ(a.history().front().sourceDevice, std::nullopt);
    ASSERT_FALSE(b.node.received.empty());
    EXPECT_EQ(dumpJson(b.node.received.back().data),
              QByteArray(R"({"type":"CLIPBOARD_SYNC","payload":{"contentType":"text","content":"hello 世界"}})"));

    const QByteArray image = png(Qt::darkCyan);
    ASSERT_TRUE(a.clipboard.writeImage(image));
    ASSERT_TRUE(waitForHistory(b, 2));
    EXPECT_EQ(b.clipboard.readImage().value(), image);
    received = b.history().front();
    EXPECT_EQ(received.contentType, QStringLiteral("image"));
    EXPECT_EQ(QByteArray::fromBase64(received.content), image);
    EXPECT_EQ(received.mimeType, QStringLiteral("image/png"));
    EXPECT_EQ(received.sourceDevice, QStringLiteral("Desk"));

    // Many polls later neither value has come back as the receiver's own copy.
    QTest::qWait(300);
    EXPECT_EQ(a.history().size(), 2u);
    EXPECT_EQ(b.history().size(), 2u);
    EXPECT_EQ(a.node.received.size(), 0u);
}

TEST_F(ClipboardSyncTest, WithAutoSyncOffPeersValuesAreRecordedButNotWritten)
{
    connect(a, b, true);
    ASSERT_TRUE(b.node.store.setSetting(QStringLiteral("auto_sync"), false));
    QSignalSpy polled(&b.watcher, &ClipboardWatcher::changes);
    ASSERT_TRUE(b.clipboard.writeText(QStringLiteral("mine")));
    ASSERT_TRUE(polled.wait(5000)); // polled, but neither recorded nor sent
    QTest::qWait(100);
    EXPECT_TRUE(b.history().empty());

    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("theirs")));
    ASSERT_TRUE(waitForHistory(b, 1));
    EXPECT_EQ(b.history().front().sourceDevice, QStringLiteral("Desk"));
    EXPECT_EQ(b.clipboardText(), QStringLiteral("mine"));
    EXPECT_EQ(b.sync.pendingRemote(), std::nullopt);

    // A manual sync sends whatever the setting says, even a text already seen.
    await(b.sync.manualSync());
    ASSERT_TRUE(waitForHistory(a, 2));
    EXPECT_EQ(a.history().front().contentText(), QStringLiteral("mine"));
    EXPECT_EQ(a.history().front().sourceDevice, QStringLiteral("Laptop"));
    EXPECT_EQ(a.clipboardText(), QStringLiteral("mine"));
    EXPECT_EQ(b.history().size(), 2u);

    // With no text the image goes; with nothing at all, nothing is recorded or sent.
    const QByteArray image = png(Qt::magenta);
    ASSERT_TRUE(b.clipboard.writeImage(image));
    await(b.sync.manualSync());
    ASSERT_TRUE(waitForHistory(a, 3));
    EXPECT_EQ(QByteArray::fromBase64(a.history().front().content), image);
    ASSERT_TRUE(b.clipboard.writeText(QString()));
    await(b.sync.manualSync());
    QTest::qWait(100);
    EXPECT_EQ(a.history().size(), 3u);
    EXPECT_EQ(b.history().size(), 3u);
}

TEST_F(ClipboardSyncTest, ValueReceivedInTheBackgroundIsWrittenAgainOnResume)
{
    connect(a, b, true);
    b.sync.inBackground = true;
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("held")));
    ASSERT_TRUE(waitForHistory(b, 1));
    EXPECT_EQ(b.clipboardText(), QStringLiteral("held"));
    ASSERT_TRUE(b.sync.pendingRemote());
    EXPECT_EQ(b.sync.pendingRemote()->content, QStringLiteral("held"));

    // Held through a resume with auto sync off.
    ASSERT_TRUE(b.clipboard.writeText(QStringLiteral("copied meanwhile")));
    ASSERT_TRUE(b.node.store.setSetting(QStringLiteral("auto_sync"), false));
    b.sync.inBackground = false;
    await(b.sync.applyPendingRemote());
    EXPECT_EQ(b.clipboardText(), QStringLiteral("copied meanwhile"));
    ASSERT_TRUE(b.sync.pendingRemote());

    ASSERT_TRUE(b.node.store.setSetting(QStringLiteral("auto_sync"), true));
    await(b.sync.applyPendingRemote());
    EXPECT_EQ(b.clipboardText(), QStringLiteral("held"));
    EXPECT_EQ(b.sync.pendingRemote(), std::nullopt);
    ASSERT_TRUE(b.clipboard.writeText(QStringLiteral("taken back")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.clipboardText() == QLatin1String("held"); }, 2000));

    // In the foreground a peer's value clears nothing is held.
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("foreground")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.clipboardText() == QLatin1String("foreground"); }, 5000));
    EXPECT_EQ(b.sync.pendingRemote(), std::nullopt);
}

// Where the clipboard can be set only while the window has focus, a peer's value that comes
// while unfocused is recorded but not written; the newest one is written when focus returns.
TEST_F(ClipboardSyncTest, WhereTheClipboardFollowsFocusPeersValuesWaitForIt)
{
    connect(a, b, true);
    b.clipboard.setFollowsFocus(true);
    ASSERT_TRUE(b.clipboard.writeText(QStringLiteral("copied here")));
    b.sync.inBackground = true;
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("first")));
    ASSERT_TRUE(waitForHistory(b, 2));
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("newest")));
    ASSERT_TRUE(waitForHistory(b, 3));
    EXPECT_EQ(b.clipboardText(), QStringLiteral("copied here"));
    EXPECT_EQ(b.history().front().sourceDevice, QStringLiteral("Desk"));
    ASSERT_TRUE(b.sync.pendingRemote());
    EXPECT_EQ(b.sync.pendingRemote()->content, QStringLiteral("newest"));

    b.sync.inBackground = false;
    await(b.sync.applyPendingRemote());
    EXPECT_EQ(b.clipboardText(), QStringLiteral("newest"));
    // Focused, a value is written at once as usual, and what was written is not sent back.
    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("focused")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.clipboardText() == QLatin1String("focused"); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(a.history().size(), 4u); // b's copy, "first", "newest", "focused"
}

TEST_F(ClipboardSyncTest, BadMessagesAreDroppedAndTheLinkStays)
{
    connect(a, b, false); // b has no record of a's name
    QSignalSpy handled(&b.sync, &ClipboardSyncService::remoteHandled);
    QLoggingCategory::setFilterRules(QStringLiteral("tarvex.connections.debug=true"));
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture log;
    const Json bad[] = {
        Json::object({{"type", "CLIPBOARD_SYNC"}}),
        clipboardMessage(Json::object({{"contentType", 5}, {"content", "x"}})),
        clipboardMessage(Json::object({{"contentType", "text"}})),
        clipboardMessage(Json::object({{"contentType", "text"}, {"content", "x"}, {"mimeType", 7}})),
    };
    for (const Json &message : bad)
        ASSERT_TRUE(await(a.node.service->sendTo(b.id(), message)));
    // A payload that is not an object is dropped by the link itself, before any feature.
    ASSERT_TRUE(await(a.node.service->sendTo(b.id(), clipboardMessage(Json::array({"text", "x"})))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled.count() == int(std::size(bad)); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains(QStringLiteral("dropped a malformed message")); }, 5000));
    EXPECT_TRUE(b.history().empty());
    EXPECT_EQ(b.clipboardText(), QString());

    // Unknown types are written as text; a null MIME type counts as none; damaged image data
    // is logged and still recorded; the sender is "相手" when not paired.
    const Json good[] = {
        clipboardMessage(Json::object({{"contentType", "html"}, {"content", "<b>x</b>"}, {"mimeType", nullptr}})),
        clipboardMessage(Json::object({{"contentType", "image"}, {"content", "!!"}, {"mimeType", "image/png"}})),
    };
    for (const Json &message : good)
        ASSERT_TRUE(await(a.node.service->sendTo(b.id(), message)));
    ASSERT_TRUE(waitForHistory(b, 2));
    EXPECT_EQ(b.clipboardText(), QStringLiteral("<b>x</b>"));
    const std::vector<ClipboardItem> items = b.history();
    QStringList types;
    for (const ClipboardItem &item : items) {
        types << item.contentType;
        EXPECT_EQ(item.sourceDevice, QStringLiteral("相手"));
    }
    types.sort();
    EXPECT_EQ(types, (QStringList{QStringLiteral("html"), QStringLiteral("image")}));
    EXPECT_TRUE(log.contains(QStringLiteral("クリップボードへの画像書き込みに失敗しました: the image is not valid Base64")));

    // A text that cannot be written is neither recorded nor held.
    b.clipboard.failWritesWith(QStringLiteral("locked"));
    b.sync.inBackground = true;
    handled.clear();
    ASSERT_TRUE(await(a.node.service->sendTo(
        b.id(), clipboardMessage(Json::object({{"contentType", "text"}, {"content", "lost"}})))));
    ASSERT_TRUE(handled.wait(5000));
    EXPECT_EQ(b.history().size(), 2u);
    EXPECT_EQ(b.sync.pendingRemote(), std::nullopt);
    EXPECT_TRUE(a.node.service->isConnected(b.id()));
}

// What a password manager marks secret stays on this device: not recorded, not sent, not even
// by a manual sync, and logged without its content. The same text copied plainly is synced.
TEST_F(ClipboardSyncTest, SecretsArePastedHereOnly)
{
    connect(a, b, true);
    const QString password = QStringLiteral("correct horse battery staple");
    const LogCapture log;
    a.clipboard.writeSecretText(password);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count(QStringLiteral("秘密")) == 1; }, 5000)); // seen
    QTest::qWait(200); // many polls
    await(a.sync.manualSync());
    QTest::qWait(200);
    EXPECT_TRUE(a.history().empty());
    EXPECT_TRUE(b.node.received.empty());
    EXPECT_TRUE(b.history().empty());
    EXPECT_EQ(log.count(QStringLiteral("秘密")), 2) << log.messages().join(u'\n').toStdString();
    for (const QString &line : log.messages())
        EXPECT_FALSE(line.contains(password)) << line.toStdString();

    ASSERT_TRUE(a.clipboard.writeText(password));
    ASSERT_TRUE(waitForHistory(b, 1));
    EXPECT_EQ(b.history().front().contentText(), password);
}

// A device switched off for the clipboard gets nothing from here, automatic or manual, and
// what it sends is neither written nor recorded; a third device goes on as before. The switch
// goes with the device when it is removed.
TEST_F(ClipboardSyncTest, ADeviceSwitchedOffNeitherGetsNorSetsTheClipboard)
{
    ClipNode c{QStringLiteral("Phone")};
    c.sync.start();
    connect(a, b, true);
    connect(a, c, true);
    ASSERT_TRUE(a.pairing.setClipboardSync(b.id(), false));
    EXPECT_FALSE(a.pairing.clipboardSync(b.id()));
    EXPECT_TRUE(a.pairing.clipboardSync(c.id()));

    ASSERT_TRUE(a.clipboard.writeText(QStringLiteral("from desk")));
    ASSERT_TRUE(waitForHistory(c, 1)) << "the other device still gets it";
    await(a.sync.manualSync());
    ASSERT_TRUE(waitForHistory(c, 2));
    // b's own copy reaches a, which drops it: a's history keeps only its own two values.
    QSignalSpy handled(&a.sync, &ClipboardSyncService::remoteHandled);
    ASSERT_TRUE(b.clipboard.writeText(QStringLiteral("from laptop")));
    ASSERT_TRUE(handled.wait(5000));
    EXPECT_EQ(a.clipboardText(), QStringLiteral("from desk"));
    EXPECT_EQ(a.history().size(), 2u);
    for (const ClipboardItem &item : b.history())
        EXPECT_NE(item.sourceDevice, QStringLiteral("Desk")) << "b got a's value";
    // c's copy still reaches a.
    ASSERT_TRUE(c.clipboard.writeText(QStringLiteral("from phone")));
    ASSERT_TRUE(waitForHistory(a, 3));
    EXPECT_EQ(a.clipboardText(), QStringLiteral("from phone"));

    ASSERT_TRUE(a.pairing.setAutoReceive(b.id(), true));
    ASSERT_TRUE(await(a.pairing.remove(b.id())).ok());
    ASSERT_TRUE(a.pairing.save(b.node.storedAs(QStringLiteral("k"), b.node.port())));
    EXPECT_TRUE(a.pairing.clipboardSync(b.id())) << "a device paired again starts from the defaults";
    EXPECT_FALSE(a.pairing.autoReceive(b.id()));
    EXPECT_TRUE(a.pairing.setAutoReceive(QStringLiteral("unknown"), true));
    EXPECT_FALSE(a.pairing.autoReceive(QStringLiteral("unknown"))) << "no setting without its device";
}
