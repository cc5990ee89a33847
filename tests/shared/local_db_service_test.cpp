#include "features/clipboard/domain/clipboard_repository.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/models/device.h"
#include "shared/services/local_db_service.h"
#include "support/await.h"
#include "support/test_util.h"

#include <QCoroTask>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarvex;
using namespace tarvex::test;

namespace
{

const QString kFallbackLine =
    QStringLiteral("セキュアストレージが利用できないためファイルにフォールバックします: ");

int unixMode(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

class LocalDbServiceTest : public ::testing::Test
{
protected:
    // One start of the application's store: a new service over the same folders.
    std::unique_ptr<LocalDbService> start()
    {
        auto store = std::make_unique<LocalDbService>(keychain, paths);
        const Status opened = await(store->init());
        EXPECT_TRUE(opened.ok()) << opened.error().toStdString();
        return store;
    }
    QString keyFile()
    {
        return QDir(paths.applicationSupportDir()).filePath(QStringLiteral(".vellum_key"));
    }
    void putDevice(LocalDbService &store)
    {
        Device device{QStringLiteral("peer"),
                      QStringLiteral("Phone"),
                      QStringLiteral("android"),
                      QStringLiteral("10.0.0.2"),
                      41235,
                      QStringLiteral("key"),
                      QDateTime::currentDateTime()};
        ASSERT_TRUE(store.deviceBox().put(device.deviceId, vellum::Value::record(device)));
    }
    static bool hasDeviceBoxReady(LocalDbService &store) { return store.deviceBox().isOpen(); }
    bool hasDevice(LocalDbService &store)
    {
        return store.deviceBox().contains(QStringLiteral("peer"));
    }

    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
};

} // namespace

TEST_F(LocalDbServiceTest, FirstAndSecondStartWithAKeychain)
{
    {
        auto store = start();
        const QString stored = keychain.value(QStringLiteral("vellum_encryption_key"));
        EXPECT_EQ(stored.size(), 44);
        EXPECT_EQ(QByteArray::fromBase64(stored.toLatin1()).size(), 32);
        EXPECT_FALSE(QFile::exists(keyFile()));
        EXPECT_EQ(store->deviceBox().size(), 0);
        EXPECT_EQ(store->clipboardBox().size(), 0);
        EXPECT_EQ(store->settingsBox().size(), 0);
        EXPECT_TRUE(store->getSetting(QStringLiteral("auto_sync"), true));
        EXPECT_FALSE(store->getSetting(QStringLiteral("onboarding_seen"), false));
        EXPECT_EQ(store->getSetting(QStringLiteral("download_path"), QString()), QString());
        ASSERT_TRUE(store->setSetting(QStringLiteral("download_path"), QString()));
        EXPECT_TRUE(store->settingsBox().contains(QStringLiteral("download_path")));
        putDevice(*store);
        EXPECT_TRUE(await(store->init()).ok()); // a second init returns at once
    }
    for (const char *box : {"devices.vellum", "clipboard_history.vellum", "settings.vellum"})
        EXPECT_TRUE(QFile::exists(QDir(paths.documentsDir()).filePath(QLatin1String(box)))) << box;
    auto again = start();
    EXPECT_TRUE(hasDevice(*again));
    EXPECT_EQ(keychain.writes(), 1);
}

TEST_F(LocalDbServiceTest, WithoutAKeychainTheKeyFileIsMadeOwnerOnlyAndReused)
{
    keychain.setAvailable(false);
    LogCapture log;
    {
        auto store = start();
        putDevice(*store);
    }
    EXPECT_EQ(log.count(kFallbackLine), 1);
    ASSERT_TRUE(QFile::exists(keyFile()));
    EXPECT_EQ(unixMode(keyFile()), 0600);
    EXPECT_EQ(readFile(keyFile()).size(), 44);

    QFile(keyFile()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    auto again = start();
    EXPECT_TRUE(hasDevice(*again));
    EXPECT_EQ(unixMode(keyFile()), 0600);
}

// A key file edited by hand, or written with "echo", ends in a line end: it is still the key.
TEST_F(LocalDbServiceTest, KeyFileWithSurroundingWhiteSpaceIsAccepted)
{
    keychain.setAvailable(false);
    {
        auto store = start();
        putDevice(*store);
    }
    const QByteArray key = readFile(keyFile());
    ASSERT_EQ(key.size(), 44);
    for (const char *decoration : {"%1\n", "%1\r\n", " \t%1 \n\n"}) {
        SCOPED_TRACE(decoration);
        writeFile(keyFile(), QString::fromLatin1(decoration).arg(QLatin1String(key)).toLatin1());
        auto store = start();
        ASSERT_TRUE(store->isInitialized());
        EXPECT_TRUE(hasDevice(*store));
    }
}

// Folders the store makes and the key file are the owner's alone, even under a umask of 0.
TEST_F(LocalDbServiceTest, FoldersAndKeyFileAreOwnerOnlyWhateverTheUmask)
{
    const mode_t previous = ::umask(0);
    keychain.setAvailable(false);
    auto store = start();
    ::umask(previous);
    EXPECT_EQ(unixMode(paths.applicationSupportDir()), 0700);
    EXPECT_EQ(unixMode(paths.documentsDir()), 0700);
    EXPECT_EQ(unixMode(keyFile()), 0600);
    EXPECT_EQ(unixMode(QDir(paths.documentsDir()).filePath(QStringLiteral("settings.vellum"))),
              0600);
}

// A key made while the keychain was away must be the one used once it is back.
TEST_F(LocalDbServiceTest, KeychainComingBackKeepsTheDataReadable)
{
    keychain.setAvailable(false);
    start().reset();
    {
        keychain.setAvailable(false);
        auto store = start();
        putDevice(*store);
    }
    const QString fileKey = QString::fromLatin1(readFile(keyFile()));
    keychain.setAvailable(true);
    {
        auto store = start();
        EXPECT_TRUE(hasDevice(*store));
    }
    EXPECT_EQ(keychain.value(QStringLiteral("vellum_encryption_key")), fileKey);
    EXPECT_FALSE(QFile::exists(keyFile())); // moved into the keychain
    auto later = start();
    EXPECT_TRUE(hasDevice(*later));
}

TEST_F(LocalDbServiceTest, UnusableKeychainValueFallsBackToTheFile)
{
    keychain.insert(QStringLiteral("vellum_encryption_key"), QStringLiteral("not base64!"));
    LogCapture log;
    auto store = start();
    EXPECT_EQ(log.count(kFallbackLine), 1);
    EXPECT_TRUE(QFile::exists(keyFile()));
}

TEST_F(LocalDbServiceTest, KeyOfTheWrongLengthFailsInit)
{
    keychain.insert(QStringLiteral("vellum_encryption_key"),
                            QString::fromLatin1(QByteArray(16, 'k').toBase64()));
    LocalDbService store(keychain, paths);
    const Status opened = await(store.init());
    EXPECT_EQ(opened.error(),
              QStringLiteral("The encryption key has to be a 32 byte (256 bit) array."));
    EXPECT_FALSE(store.isInitialized());
}

TEST_F(LocalDbServiceTest, BoxesBeforeInitRaiseTheStateError)
{
    LocalDbService store(keychain, paths);
    try {
        store.deviceBox();
        FAIL() << "no error raised";
    } catch (const StoreStateError &error) {
        EXPECT_EQ(QString::fromStdString(error.what()),
                  QStringLiteral("deviceBox は LocalDbService.init() 完了前はアクセスできません"));
    }
    EXPECT_THROW(store.getSetting(QStringLiteral("auto_sync"), true), StoreStateError);
}

TEST_F(LocalDbServiceTest, SettingOfAnotherTypeIsATypeError)
{
    auto store = start();
    ASSERT_TRUE(store->setSetting(QStringLiteral("auto_sync"), QStringLiteral("yes")));
    EXPECT_THROW(store->getSetting(QStringLiteral("auto_sync"), true), SettingTypeError);
}

// The application opens the clipboard history on a worker while the rest starts: until it has
// come the history reads as empty, and what is saved or cleared meanwhile is applied, in the
// order asked, once it comes; nothing is lost.
TEST_F(LocalDbServiceTest, AHistoryOpenedInTheBackgroundTakesWhatWaitedForIt)
{
    const auto item = [](const char *id, const char *text, int minute) {
        return ClipboardItem{QString::fromLatin1(id), QStringLiteral("text"), QByteArray(text), std::nullopt,
                             std::nullopt, QDateTime(QDate(2027, 1, 5), QTime(9, minute))};
    };
    {
        auto store = start();
        ClipboardRepository history(store->clipboardBox());
        ASSERT_TRUE(await(history.save(item("old", "from before", 1))));
    }
    LocalDbService store(keychain, paths);
    ASSERT_TRUE(await(store.init(LocalDbService::HistoryOpening::inBackground)));
    EXPECT_TRUE(hasDeviceBoxReady(store));
    ClipboardRepository history;
    EXPECT_TRUE(history.history().empty());
    EXPECT_FALSE(history.item(QStringLiteral("old")));
    std::vector<Status> results;
    const auto run = [&](QCoro::Task<Status> task) -> QCoro::Task<void> { results.push_back(co_await std::move(task)); };
    launch(run(history.save(item("a", "first", 2))));
    launch(run(history.clear()));
    launch(run(history.save(item("b", "after the clear", 3))));
    QSignalSpy opened(&history, &ClipboardRepository::opened);
    EXPECT_TRUE(results.empty()) << "nothing is written before the box has come";

    ASSERT_TRUE(await(store.clipboardBoxOpened()));
    history.setBox(store.clipboardBox());
    EXPECT_EQ(opened.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 3; }, 5000));
    for (const Status &result : results)
        EXPECT_TRUE(result.ok());
    const std::vector<ClipboardItem> kept = history.history();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, QStringLiteral("b"));
}

// A history that cannot be opened fails the wait for it with the box's name.
TEST_F(LocalDbServiceTest, AHistoryThatCannotOpenInTheBackgroundSaysSo)
{
    start().reset();
    QFile data(QDir(paths.documentsDir()).filePath(QStringLiteral("clipboard_history.vellum")));
    ASSERT_TRUE(data.remove());
    ASSERT_TRUE(QDir().mkpath(data.fileName())); // a folder where its file should be
    LocalDbService store(keychain, paths);
    ASSERT_TRUE(await(store.init(LocalDbService::HistoryOpening::inBackground)));
    const Status opened = await(store.clipboardBoxOpened());
    EXPECT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().startsWith(QStringLiteral("clipboard_history: "))) << opened.error().toStdString();
    EXPECT_FALSE(store.isClipboardBoxOpen());
}
