#include "shared/models/device.h"
#include "support/test_util.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

using namespace tarvex;
using namespace tarvex::vellum;
using tarvex::test::fromHex;
using tarvex::test::LogCapture;
using tarvex::test::readFile;
using tarvex::test::writeFile;

namespace
{

QByteArray testKey(char first = 0)
{
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < 32; ++i)
        key[i] = char(first + i);
    return key;
}

std::shared_ptr<AesCipher> cipherFor(const QByteArray &key)
{
    auto cipher = AesCipher::create(key);
    return cipher ? cipher.value() : nullptr;
}

class BoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static bool registered = false;
        if (!registered)
            TypeRegistry::global().registerAdapter(std::make_shared<DeviceAdapter>());
        registered = true;
    }

    std::unique_ptr<Box> open(const QString &name, std::shared_ptr<AesCipher> cipher = nullptr)
    {
        auto box = Box::open({dir.path(), name, std::move(cipher)});
        EXPECT_TRUE(box.ok()) << box.error().toStdString();
        return box ? std::move(box.value()) : nullptr;
    }
    QString file(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

} // namespace

// Frames of a plain box, checked against bytes computed independently of this code base.
TEST_F(BoxTest, PlainFramesAreByteExact)
{
    auto box = open(QStringLiteral("Settings"));
    ASSERT_TRUE(box->put(QStringLiteral("auto_sync"), Value::boolean(true)));
    ASSERT_TRUE(box->put(QStringLiteral("device_name"), Value::text(QStringLiteral("居間のMac"))));
    ASSERT_TRUE(box->remove(QStringLiteral("device_name")));
    ASSERT_TRUE(box->put(7u, Value::integer(41235)));
    box->close();

    const QByteArray expected = fromHex("1500000001096175746f5f73796e63030121b23a2e"
                                        "26000000010b6465766963655f6e616d65040c000000e5b185e99693"
                                        "e381ae4d61637f8f82aa"
                                        "15000000010b6465766963655f6e616d6517e3893a"
                                        "16000000000700000001000000006022e4403e2fed61");
    EXPECT_EQ(readFile(file(QStringLiteral("settings.vellum"))).toHex(), expected.toHex());
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("settings.lock"))));
}

// A Device frame of an encrypted box, read back with plain OpenSSL and zlib.
TEST_F(BoxTest, EncryptedDeviceFrameDecryptsIndependently)
{
    const QByteArray key = testKey();
    auto box = open(QStringLiteral("devices"), cipherFor(key));
    Device device{QStringLiteral("d1"),
                  QStringLiteral("Pixel"),
                  QStringLiteral("android"),
                  QStringLiteral("192.168.1.20"),
                  41235,
                  QString(43, QLatin1Char('q')) + QLatin1Char('='),
                  QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::LocalTime)};
    ASSERT_TRUE(box->put(QStringLiteral("d1"), Value::record(device)));
    box->close();

    const QByteArray bytes = readFile(file(QStringLiteral("devices.vellum")));
    const uint32_t length = qFromLittleEndian<uint32_t>(bytes.constData());
    ASSERT_EQ(qsizetype(length), bytes.size());
    EXPECT_EQ(bytes.mid(4, 4), fromHex("01026431")); // text key "d1"
    // The checksum is seeded with CRC-32(SHA-256(key)), 0xbe1d6680 for this key.
    const uLong crc =
        crc32(0xbe1d6680u, reinterpret_cast<const Bytef *>(bytes.constData()), length - 4);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes.constData() + length - 4), uint32_t(crc));

    const QByteArray iv = bytes.mid(8, 16);
    const QByteArray ciphertext = bytes.mid(24, length - 28);
    QByteArray plain(ciphertext.size(), Qt::Uninitialized);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n,
                      reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                      ciphertext.size());
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + n, &tail),
              1);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(n + tail);
    EXPECT_EQ(plain.toHex().toStdString(),
              QByteArray("20070004020000006431010405000000506978656c020407000000616e64726f6964"
                         "03040c0000003139322e3136382e312e32300401000000006022e44005042c000000" +
                         QByteArray(43 * 2, 'x').replace("xx", "71") + "3d061200b08756febc784200")
                  .toStdString());

    auto reopened = open(QStringLiteral("devices"), cipherFor(key));
    ASSERT_TRUE(reopened->get(QStringLiteral("d1")));
    EXPECT_EQ(*reopened->get(QStringLiteral("d1"))->as<Device>(), device);
}

TEST_F(BoxTest, TornLastFrameIsCutAndEarlierFramesKept)
{
    {
        auto box = open(QStringLiteral("settings"));
        ASSERT_TRUE(box->put(QStringLiteral("a"), Value::text(QStringLiteral("one"))));
        ASSERT_TRUE(box->put(QStringLiteral("b"), Value::boolean(false)));
        ASSERT_TRUE(box->put(QStringLiteral("c"), Value::text(QStringLiteral("three"))));
    }
    const QString path = file(QStringLiteral("settings.vellum"));
    const QByteArray whole = readFile(path);
    const qsizetype first = qFromLittleEndian<uint32_t>(whole.constData());
    const qsizetype second = qFromLittleEndian<uint32_t>(whole.constData() + first);
    writeFile(path, whole.left(first + second + 5)); // cut in the middle of the third frame

    LogCapture log;
    auto box = open(QStringLiteral("settings"));
    EXPECT_EQ(log.count(QStringLiteral("Recovering corrupted box.")), 1);
    EXPECT_EQ(box->keys(), (std::vector<Key>{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(QFileInfo(path).size(), first + second);
    // New frames start on the clean boundary and survive a reopen.
    ASSERT_TRUE(box->put(QStringLiteral("d"), Value::boolean(true)));
    box.reset();
    EXPECT_EQ(open(QStringLiteral("settings"))->size(), 3);
}

TEST_F(BoxTest, LeftoverCompactionFileIsDeletedOrRestored)
{
    {
        auto box = open(QStringLiteral("settings"));
        ASSERT_TRUE(box->put(QStringLiteral("k"), Value::text(QStringLiteral("kept"))));
    }
    const QString data = file(QStringLiteral("settings.vellum"));
    const QString compaction = file(QStringLiteral("settings.vellumc"));

    // Next to a data file, a compaction file is an interrupted compaction: dropped.
    writeFile(compaction, QByteArray("partial"));
    EXPECT_EQ(open(QStringLiteral("settings"))->get(QStringLiteral("k"))->toString(),
              QStringLiteral("kept"));
    EXPECT_FALSE(QFile::exists(compaction));

    // Alone, it is the finished compaction whose rename did not happen: it becomes the data file.
    QFile::rename(data, compaction);
    LogCapture log;
    auto box = open(QStringLiteral("settings"));
    EXPECT_TRUE(log.contains(QStringLiteral("Restoring compacted file.")));
    EXPECT_EQ(box->get(QStringLiteral("k"))->toString(), QStringLiteral("kept"));
    EXPECT_FALSE(QFile::exists(compaction));
}

TEST_F(BoxTest, RepeatedPutsCompactToOneFrame)
{
    auto box = open(QStringLiteral("settings"));
    for (int i = 0; i < 62; ++i)
        ASSERT_TRUE(
            box->put(QStringLiteral("device_name"), Value::text(QStringLiteral("name %1").arg(i))));
    const QByteArray bytes = readFile(file(QStringLiteral("settings.vellum")));
    EXPECT_EQ(qsizetype(qFromLittleEndian<uint32_t>(bytes.constData())), bytes.size());
    EXPECT_EQ(box->obsoleteCount(), 0);
    EXPECT_EQ(box->writePosition(), bytes.size());
    box.reset();
    EXPECT_EQ(open(QStringLiteral("settings"))->get(QStringLiteral("device_name"))->toString(),
              QStringLiteral("name 61"));
}

TEST_F(BoxTest, DeleteWritesOnlyForLiveKeysAndClearEmpties)
{
    auto box = open(QStringLiteral("settings"));
    ASSERT_TRUE(box->put(QStringLiteral("x"), Value::boolean(true)));
    const qint64 size = QFileInfo(file(QStringLiteral("settings.vellum"))).size();
    ASSERT_TRUE(box->remove(QStringLiteral("missing")));
    EXPECT_EQ(QFileInfo(file(QStringLiteral("settings.vellum"))).size(), size);
    ASSERT_TRUE(box->remove(QStringLiteral("x")));
    EXPECT_GT(QFileInfo(file(QStringLiteral("settings.vellum"))).size(), size);
    EXPECT_FALSE(box->contains(QStringLiteral("x")));
    ASSERT_TRUE(box->put(QStringLiteral("y"), Value::boolean(true)));
    ASSERT_TRUE(box->clear());
    EXPECT_EQ(QFileInfo(file(QStringLiteral("settings.vellum"))).size(), 0);
    box.reset();
    EXPECT_EQ(open(QStringLiteral("settings"))->size(), 0);
}

TEST_F(BoxTest, KeysComeIntegersFirstThenTextsByUtf16)
{
    auto box = open(QStringLiteral("settings"));
    ASSERT_TRUE(
        box->putAll({{QStringLiteral("b"), Value::boolean(true)},
                     {20u, Value::boolean(true)},
                     {QStringLiteral("\U0001F600"), Value::boolean(true)}, // surrogates D83D..
                     {QStringLiteral("\uFF21"), Value::boolean(true)},
                     {3u, Value::boolean(true)},
                     {QStringLiteral("B"), Value::boolean(true)}}));
    const std::vector<Key> expected{3u,
                                    20u,
                                    QStringLiteral("B"),
                                    QStringLiteral("b"),
                                    QStringLiteral("\U0001F600"),
                                    QStringLiteral("\uFF21")};
    EXPECT_EQ(box->keys(), expected);
    box.reset();
    EXPECT_EQ(open(QStringLiteral("settings"))->keys(), expected);
}

TEST_F(BoxTest, SecondProcessCannotOpenAnOpenBox)
{
    auto box = open(QStringLiteral("settings"));
    ASSERT_TRUE(box->put(QStringLiteral("x"), Value::boolean(true)));
    const pid_t child = fork();
    if (child == 0) {
        auto other = Box::open({dir.path(), QStringLiteral("settings"), nullptr});
        _exit(!other.ok() && other.error().contains(QStringLiteral("already open")) ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once closed, it opens again.
    box.reset();
    EXPECT_NE(open(QStringLiteral("settings")), nullptr);
}

// Under another key every frame fails its checksum: the box must not be cut to nothing.
TEST_F(BoxTest, WrongKeySetsTheFileAsideInsteadOfEmptyingIt)
{
    {
        auto box = open(QStringLiteral("clipboard_history"), cipherFor(testKey(0)));
        ASSERT_TRUE(box->put(QStringLiteral("item"), Value::text(QStringLiteral("secret"))));
    }
    const QByteArray original = readFile(file(QStringLiteral("clipboard_history.vellum")));

    LogCapture log;
    auto box = open(QStringLiteral("clipboard_history"), cipherFor(testKey(1)));
    EXPECT_EQ(box->size(), 0);
    EXPECT_FALSE(log.contains(QStringLiteral("Recovering corrupted box.")));
    ASSERT_FALSE(box->setAsidePath().isEmpty());
    EXPECT_TRUE(log.contains(box->setAsidePath()));
    EXPECT_EQ(readFile(box->setAsidePath()), original);
    EXPECT_EQ(QFileInfo(file(QStringLiteral("clipboard_history.vellum"))).size(), 0);

    // The kept file still opens under its own key.
    const QString aside = box->setAsidePath();
    box.reset();
    QDir(dir.path()).remove(QStringLiteral("clipboard_history.vellum"));
    QFile::rename(aside, file(QStringLiteral("clipboard_history.vellum")));
    EXPECT_EQ(open(QStringLiteral("clipboard_history"), cipherFor(testKey(0)))
                  ->get(QStringLiteral("item"))
                  ->toString(),
              QStringLiteral("secret"));
}

TEST_F(BoxTest, UndecodableFrameFailsTheOpenAndLeavesTheFile)
{
    // A frame with a correct checksum whose value has tag 40 (no adapter for type id 8).
    QByteArray frame = fromHex("0e00000000010000002800000000");
    frame.chop(4);
    char crc[4];
    qToLittleEndian(
        uint32_t(crc32(0, reinterpret_cast<const Bytef *>(frame.constData()), frame.size())), crc);
    frame.append(crc, 4);
    writeFile(file(QStringLiteral("settings.vellum")), frame);

    auto box = Box::open({dir.path(), QStringLiteral("settings"), nullptr});
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(
        box.error(),
        QStringLiteral("Cannot read, unknown typeId: 40. Did you forget to register an adapter?"));
    EXPECT_EQ(readFile(file(QStringLiteral("settings.vellum"))), frame);
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("settings.lock"))));
}

TEST_F(BoxTest, FailedWriteRestoresTheTable)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "needs /dev/full to make writes fail";
    QFile::link(QStringLiteral("/dev/full"), file(QStringLiteral("settings.vellum")));
    auto box = open(QStringLiteral("settings"));
    const Status failed = box->put(QStringLiteral("auto_sync"), Value::boolean(false));
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(box->contains(QStringLiteral("auto_sync")));
    EXPECT_EQ(box->writePosition(), 0);
}

// Large values stay in the file and are read back on demand, across writes and compactions.
TEST_F(BoxTest, LargeValuesAreReadBackFromTheFile)
{
    const QByteArray key = testKey();
    QByteArray big(300 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('A' + i % 26);
    {
        auto box = open(QStringLiteral("clipboard_history"), cipherFor(key));
        ASSERT_TRUE(box->put(QStringLiteral("image"), Value::utf8(big)));
        ASSERT_TRUE(box->put(QStringLiteral("small"), Value::text(QStringLiteral("s"))));
        EXPECT_EQ(*box->get(QStringLiteral("image"))->asUtf8(), big);
    }
    auto box = open(QStringLiteral("clipboard_history"), cipherFor(key));
    ASSERT_TRUE(box->get(QStringLiteral("image")));
    EXPECT_EQ(*box->get(QStringLiteral("image"))->asUtf8(), big);
    for (int i = 0; i < 61; ++i) // the 61st replaced frame compacts, moving the large frame
        ASSERT_TRUE(box->put(QStringLiteral("small"), Value::text(QString::number(i))));
    EXPECT_EQ(box->obsoleteCount(), 0);
    const std::vector<Value> values = box->values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(*values[0].asUtf8(), big);
    EXPECT_EQ(values[1].toString(), QStringLiteral("60"));
}
