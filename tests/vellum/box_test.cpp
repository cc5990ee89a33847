#include "shared/models/device.h"
#include "support/test_util.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"
#include "vellum/byte_reader.h"
#include "vellum/errors.h"
#include "vellum/format.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <limits>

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

// Byte surgery on box files.
void cut(const QString &path, qsizetype size)
{
    writeFile(path, readFile(path).left(size));
}

void flip(const QString &path, qsizetype offset, char mask = char(0xff))
{
    QByteArray bytes = readFile(path);
    bytes[offset] = char(bytes[offset] ^ mask);
    writeFile(path, bytes);
}

// Where each frame of a well-formed box file starts, followed by the file's length.
std::vector<qsizetype> frameBounds(const QByteArray &bytes)
{
    std::vector<qsizetype> bounds{0};
    while (bounds.back() < bytes.size())
        bounds.push_back(bounds.back() +
                         qFromLittleEndian<uint32_t>(bytes.constData() + bounds.back()));
    return bounds;
}

std::vector<Key> textKeys(int count)
{
    std::vector<Key> keys;
    for (int i = 0; i < count; ++i)
        keys.emplace_back(QStringLiteral("k%1").arg(i));
    return keys;
}

int unixMode(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// The umask is per process: set for one test, then put back.
struct ZeroUmask {
    mode_t previous = ::umask(0);
    ~ZeroUmask() { ::umask(previous); }
};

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
    // A settings box of six frames, keys "k0" to "k5" in that order; gives the file's bytes.
    QByteArray sixFrameBox()
    {
        auto box = open(QStringLiteral("settings"));
        for (const Key &key : textKeys(6))
            EXPECT_TRUE(
                box->put(key, Value::text(QStringLiteral("value of ") + std::get<QString>(key))));
        box.reset();
        return readFile(file(QStringLiteral("settings.vellum")));
    }
    QStringList damagedCopies() const
    {
        return QDir(dir.path())
            .entryList({QStringLiteral("settings.vellum.damaged-*")}, QDir::Files);
    }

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

// A write cut short leaves an incomplete last frame: nothing in it was ever stored, so it is
// simply cut, wherever the cut fell.
TEST_F(BoxTest, TornLastFrameIsCutWithoutACopy)
{
    const QByteArray whole = sixFrameBox();
    const std::vector<qsizetype> bounds = frameBounds(whole);
    ASSERT_EQ(bounds.size(), 7u);
    const QString path = file(QStringLiteral("settings.vellum"));
    for (qsizetype size = bounds[5] + 1; size < bounds[6]; ++size) {
        SCOPED_TRACE(size);
        writeFile(path, whole);
        cut(path, size);
        LogCapture log;
        auto box = open(QStringLiteral("settings"));
        EXPECT_EQ(log.count(QStringLiteral("Recovering corrupted box.")), 1);
        EXPECT_EQ(box->keys(), textKeys(5));
        EXPECT_EQ(QFileInfo(path).size(), bounds[5]);
        EXPECT_TRUE(box->damagedCopyPath().isEmpty());
        EXPECT_EQ(damagedCopies(), QStringList());
    }
    // New frames start on the clean boundary and survive a reopen.
    auto box = open(QStringLiteral("settings"));
    ASSERT_TRUE(box->put(QStringLiteral("new"), Value::boolean(true)));
    box.reset();
    EXPECT_EQ(open(QStringLiteral("settings"))->size(), 6);
}

// Damage inside the file may hide good frames behind it: the cut bytes are kept, byte for byte,
// and the box itself opens with the frames before the damage.
TEST_F(BoxTest, DamagedFramesAreCopiedAsideBeforeTheCut)
{
    const QByteArray whole = sixFrameBox();
    const std::vector<qsizetype> bounds = frameBounds(whole);
    ASSERT_EQ(bounds.size(), 7u);
    const qsizetype middle = bounds[2];
    const qsizetype middleLength = bounds[3] - bounds[2];
    const struct {
        const char *what;
        qsizetype offset;
        char mask;
    } cases[] = {
        {"a value byte", middle + middleLength / 2, char(0xff)},
        {"a checksum bit", bounds[3] - 1, char(0x01)},
        {"the length, to 0", middle, char(middleLength)},
        {"the length, past the end of the file", middle + 2, char(0x01)},
    };
    const QString path = file(QStringLiteral("settings.vellum"));
    QStringList copies;
    for (const auto &damage : cases) {
        SCOPED_TRACE(damage.what);
        writeFile(path, whole);
        flip(path, damage.offset, damage.mask);
        const QByteArray damaged = readFile(path);
        LogCapture log;
        auto box = open(QStringLiteral("settings"));
        EXPECT_EQ(box->keys(), textKeys(2));
        EXPECT_EQ(QFileInfo(path).size(), middle);
        const QString copy = box->damagedCopyPath();
        ASSERT_FALSE(copy.isEmpty());
        EXPECT_TRUE(log.contains(copy));
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^settings\\.vellum\\.damaged-\\d{8}-\\d{6}(-\\d+)?$"))
                        .match(QFileInfo(copy).fileName())
                        .hasMatch())
            << copy.toStdString();
        EXPECT_EQ(readFile(copy), damaged.mid(middle));
        copies << copy;

        // The cut file opens cleanly, without a further copy, and takes new frames.
        box.reset();
        LogCapture again;
        box = open(QStringLiteral("settings"));
        EXPECT_FALSE(again.contains(QStringLiteral("Recovering corrupted box.")));
        EXPECT_TRUE(box->damagedCopyPath().isEmpty());
        ASSERT_TRUE(box->put(QStringLiteral("k9"), Value::boolean(true)));
        EXPECT_EQ(box->size(), 3);
    }
    // Each damage got its own copy, even within the same second.
    copies.removeDuplicates();
    EXPECT_EQ(copies.size(), qsizetype(std::size(cases)));
    EXPECT_EQ(damagedCopies().size(), qsizetype(std::size(cases)));

    // The frames behind the damage can be put back from the copy.
    writeFile(path, whole.left(middle) + readFile(copies[0]).mid(middleLength));
    const std::vector<Key> all = textKeys(6);
    EXPECT_EQ(open(QStringLiteral("settings"))->keys(),
              (std::vector<Key>{all[0], all[1], all[3], all[4], all[5]}));
}

// The store holds clipboard history: a umask of 0 must not open its folder or files to others.
TEST_F(BoxTest, StoreFilesAreOwnerOnlyWhateverTheUmask)
{
    ZeroUmask zeroUmask;
    const QString folder = file(QStringLiteral("new/store"));
    const auto openIn = [&](std::shared_ptr<AesCipher> cipher = nullptr) {
        auto box = Box::open({folder, QStringLiteral("clipboard_history"), std::move(cipher)});
        EXPECT_TRUE(box.ok()) << box.error().toStdString();
        return box ? std::move(box.value()) : nullptr;
    };
    const QString data = QDir(folder).filePath(QStringLiteral("clipboard_history.vellum"));
    QStringList files;
    {
        auto box = openIn();
        for (int i = 0; i < 62; ++i) // compacts, so the data file is the compaction file renamed
            ASSERT_TRUE(box->put(QStringLiteral("k"), Value::text(QString::number(i))));
        ASSERT_TRUE(box->put(QStringLiteral("other"), Value::text(QStringLiteral("x"))));
        EXPECT_EQ(unixMode(QDir(folder).filePath(QStringLiteral("clipboard_history.lock"))), 0600);
    }
    flip(data, QFileInfo(data).size() - 1);
    files << openIn()->damagedCopyPath();
    files << openIn(cipherFor(testKey()))->setAsidePath(); // plain frames fail under a key
    files << data;

    EXPECT_EQ(unixMode(file(QStringLiteral("new"))), 0700);
    EXPECT_EQ(unixMode(folder), 0700);
    for (const QString &path : files) {
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(unixMode(path), 0600) << path.toStdString();
    }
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

// Listings of large values read nothing from the file: their texts come cut to the preview
// length, at a character boundary, the same after a write, a reopen and a compaction.
TEST_F(BoxTest, PreviewsCutLargeTextsWithoutReadingTheFile)
{
    // "a", then two-byte characters: the limit falls inside one, which is left out whole.
    const QString text = QStringLiteral("a") + QString(20000, QChar(0xE9));
    const QString expected = text.left(format::kPreviewTextBytes / 2);
    const QString path = file(QStringLiteral("clipboard_history.vellum"));
    const auto previewsOf = [](const Box &box) {
        QStringList texts;
        for (const Value &value : box.previews())
            texts << value.toString();
        return texts;
    };
    const QStringList listed{expected, QStringLiteral("small")};
    {
        auto box = open(QStringLiteral("clipboard_history"), cipherFor(testKey()));
        ASSERT_TRUE(box->put(QStringLiteral("large"), Value::text(text)));
        ASSERT_TRUE(box->put(QStringLiteral("small"), Value::text(QStringLiteral("small"))));
        EXPECT_EQ(previewsOf(*box), listed);
    }
    auto box = open(QStringLiteral("clipboard_history"), cipherFor(testKey()));
    QFile::remove(path); // the open box keeps its handle; later reads by name would fail
    EXPECT_EQ(previewsOf(*box), listed);
    EXPECT_FALSE(box->get(QStringLiteral("large"))); // a whole value does come from the file
    box.reset();

    writeFile(path, QByteArray());
    box = open(QStringLiteral("clipboard_history"), cipherFor(testKey()));
    ASSERT_TRUE(box->put(QStringLiteral("large"), Value::text(text)));
    for (int i = 0; i < 62; ++i) // the 61st replaced frame compacts: the large frame moves
        ASSERT_TRUE(box->put(QStringLiteral("small"), Value::text(QStringLiteral("small"))));
    EXPECT_EQ(box->obsoleteCount(), 0);
    EXPECT_EQ(previewsOf(*box), listed);
    EXPECT_EQ(box->get(QStringLiteral("large"))->toString(), text);
}

// Integers and times are stored as doubles: one that no 64-bit integer can hold is a format
// error (the frame is damage), never a conversion with undefined result.
TEST(ByteReaderTest, IntegersBeyondSixtyFourBitsAreFormatErrors)
{
    const std::pair<double, bool> cases[] = {
        {41235.0, true},
        {-9223372036854775808.0, true},
        {9223372036854775808.0, false},
        {1.6718e+243, false},
        {-1e300, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto &[number, fits] : cases) {
        QByteArray bytes(1, char(format::kTagInteger));
        bytes.append(8, '\0');
        qToLittleEndian(std::bit_cast<uint64_t>(number), bytes.data() + 1);
        ByteReader reader(bytes.constData(), bytes.size(), TypeRegistry::global());
        if (fits) {
            const Value value = reader.readValue();
            ASSERT_TRUE(value.asInteger()) << number;
            EXPECT_EQ(*value.asInteger(), int64_t(number)) << number;
        } else
            EXPECT_THROW(reader.readValue(), FormatError) << number;

        QByteArray time(1, char(format::kTagDateTime));
        time.append(bytes.mid(1)).append(char(1));
        ByteReader timeReader(time.constData(), time.size(), TypeRegistry::global());
        if (fits) {
            EXPECT_NO_THROW(timeReader.readValue()) << number;
        } else {
            EXPECT_THROW(timeReader.readValue(), FormatError) << number;
        }
    }
}
