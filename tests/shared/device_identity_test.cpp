#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "support/await.h"
#include "support/test_util.h"

#include <QCoroTask>
#include <QUuid>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;

namespace {

class DeviceIdentityTest : public ::testing::Test
{
protected:
    struct Started
    {
        std::unique_ptr<LocalDbService> store;
        std::unique_ptr<DeviceIdentity> identity;
    };
    // One start of the application: the store, then the identity on it.
    Started start()
    {
        Started s{std::make_unique<LocalDbService>(keychain, paths), nullptr};
        EXPECT_TRUE(await(s.store->init()).ok());
        s.identity = std::make_unique<DeviceIdentity>(*s.store, deviceInfo);
        EXPECT_TRUE(await(s.identity->init()).ok());
        return s;
    }

    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Test Computer")};
};

} // namespace

TEST_F(DeviceIdentityTest, FirstStartCreatesAndLaterStartsKeep)
{
    QString id;
    {
        Started first = start();
        id = first.identity->deviceId();
        EXPECT_EQ(id.size(), 36);
        EXPECT_EQ(QUuid::fromString(id).version(), QUuid::Random);
        EXPECT_EQ(id, id.toLower());
        EXPECT_EQ(first.identity->deviceName(), QStringLiteral("Test Computer"));
        EXPECT_EQ(first.store->getTextSetting(QStringLiteral("device_id")), id);
    }
    deviceInfo.setName(QStringLiteral("Renamed Computer")); // a stored name is not replaced
    Started second = start();
    EXPECT_EQ(second.identity->deviceId(), id);
    EXPECT_EQ(second.identity->deviceName(), QStringLiteral("Test Computer"));
}

TEST_F(DeviceIdentityTest, RenameIsSeenAtOnceAndAfterARestart)
{
    {
        Started first = start();
        ASSERT_TRUE(await(first.identity->setName(QStringLiteral("仕事用ノート"))).ok());
        EXPECT_EQ(first.identity->deviceName(), QStringLiteral("仕事用ノート"));
    }
    EXPECT_EQ(start().identity->deviceName(), QStringLiteral("仕事用ノート"));
}

TEST_F(DeviceIdentityTest, StoredEmptyNameStaysEmpty)
{
    {
        Started first = start();
        ASSERT_TRUE(await(first.identity->setName(QString())).ok());
    }
    Started second = start();
    EXPECT_TRUE(second.identity->deviceName().isEmpty());
    EXPECT_EQ(second.store->getTextSetting(QStringLiteral("device_name")), QString());
}

TEST_F(DeviceIdentityTest, WithoutTheComputerNameTheFallbackIsStored)
{
    deviceInfo.failWith(QStringLiteral("no device information"));
    LogCapture log;
    {
        Started first = start();
        EXPECT_EQ(first.identity->deviceName(), QStringLiteral("Tarvex (linux)"));
    }
    EXPECT_EQ(log.count(QStringLiteral("デフォルトデバイス名の取得に失敗しました: no device information")), 1);
    deviceInfo.failWith({});
    EXPECT_EQ(start().identity->deviceName(), QStringLiteral("Tarvex (linux)"));
}
