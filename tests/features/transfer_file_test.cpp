#include "features/transfer/data/transfer_messages.h"
#include "shared/models/transfer_file.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarvex;

namespace {

Json meta(const char *fileName, std::optional<Json> relativePath = std::nullopt)
{
    Json m = Json::object();
    m["fileId"] = "id-1";
    m["fileName"] = fileName;
    m["fileSize"] = 10;
    if (relativePath)
        m["relativePath"] = *relativePath;
    return m;
}

TransferFilePtr fileOf(qint64 size, double progress)
{
    auto file = std::make_shared<TransferFile>(QStringLiteral("f"), QStringLiteral("n"), size,
                                               TransferFile::kDefaultMimeType, std::nullopt,
                                               std::nullopt);
    file->progress = progress;
    return file;
}

} // namespace

TEST(TransferFileTest, ReceivedFileNamesKeepOnlyTheirLastSegment)
{
    const std::pair<const char *, const char *> cases[] = {
        {"..\\..\\notes.txt", "notes.txt"},
        {"", "file"},
        {"..", "file"},
        {".", "file"},
        {"a/b/", "b"},
        {"/etc/passwd", "passwd"},
        {"dir\\", "dir"},
        {"///", "file"},
        {"写真.jpg", "写真.jpg"},
        // Names shaped like part files are not taken for one.
        {".5b0c2f4e-1d3a-4c6b-8e9f-0a1b2c3d4e5f_9c8b7a6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d.part",
         "_.5b0c2f4e-1d3a-4c6b-8e9f-0a1b2c3d4e5f_9c8b7a6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d.part"},
        {"dir/.x.PART", "_.x.PART"},
        {".bashrc", ".bashrc"},
        {"movie.part", "movie.part"},
    };
    for (const auto &[given, expected] : cases) {
        const Result<TransferFile> file = TransferFile::fromMeta(meta(given));
        ASSERT_TRUE(file.ok()) << given;
        EXPECT_EQ(file.value().fileName, QString::fromUtf8(expected)) << given;
    }
    // Names beyond what a file system takes are cut in their base, whole characters only,
    // keeping the extension.
    const QString longBase = QString(300, QChar(0x5199)); // 3 bytes each in UTF-8
    const QString face = QString::fromUtf8("😀"); // 4 bytes, two UTF-16 units
    const QString emoji = QString(100, QChar(0x61)) + face.repeated(38);
    const std::pair<QString, QString> longNames[] = {
        {longBase + QStringLiteral(".jpeg"), QString(78, QChar(0x5199)) + QStringLiteral(".jpeg")},
        {emoji + QStringLiteral(".txt"), QString(100, QChar(0x61)) + face.repeated(34) + QStringLiteral(".txt")},
        {QString(250, QChar(0x61)), QString(240, QChar(0x61))},
    };
    for (const auto &[given, expected] : longNames) {
        Json m = meta("x");
        m["fileName"] = given.toStdString();
        const Result<TransferFile> file = TransferFile::fromMeta(m);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file.value().fileName, expected);
        EXPECT_LE(file.value().fileName.toUtf8().size(), 240);
    }
    // Control characters would cut the name at the file system (NUL) or garble it.
    const std::pair<std::string, const char *> controls[] = {
        {std::string("important.txt\0.pdf", 18), "important.txt_.pdf"},
        {"tab\there\n.txt", "tab_here_.txt"},
        {"del\x7f.txt", "del_.txt"},
        {std::string("dir\0/x.txt", 10), "x.txt"},
    };
    for (const auto &[given, expected] : controls) {
        Json m = meta("x");
        m["fileName"] = given;
        const Result<TransferFile> file = TransferFile::fromMeta(m);
        ASSERT_TRUE(file.ok()) << expected;
        EXPECT_EQ(file.value().fileName, QString::fromUtf8(expected));
    }
    Json m = meta("a.jpg", Json(std::string("a\0b/c.jpg", 9)));
    EXPECT_EQ(TransferFile::fromMeta(m).value().relativePath, QStringLiteral("a_b/c.jpg"));
}

TEST(TransferFileTest, ReceivedRelativePathsAreNormalisedOrDropped)
{
    const std::pair<const char *, std::optional<const char *>> cases[] = {
        {"photos\\2024\\a.jpg", "photos/2024/a.jpg"},
        {"a/./b//c.txt", "a/b/c.txt"},
        {"a/../b.txt", "b.txt"},
        {"a/b/", "a/b"},
        {"a/..", "."},
        {"a/../../x", std::nullopt},
        {"../x", std::nullopt},
        {"..", std::nullopt},
        {"..\\x", std::nullopt},
        {"/etc/x", std::nullopt},
        {"\\etc\\x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[given, expected] : cases) {
        const Result<TransferFile> file = TransferFile::fromMeta(meta("a.jpg", Json(given)));
        ASSERT_TRUE(file.ok()) << given;
        EXPECT_EQ(file.value().relativePath,
                  expected ? std::optional(QString::fromUtf8(*expected)) : std::nullopt)
            << given;
    }
    const Result<TransferFile> withNull = TransferFile::fromMeta(meta("a.jpg", Json(nullptr)));
    ASSERT_TRUE(withNull.ok());
    EXPECT_FALSE(withNull.value().relativePath);
}

TEST(TransferFileTest, FromMetaChecksTypesAndDefaultsTheMimeType)
{
    Json good = meta("a.bin");
    const Result<TransferFile> plain = TransferFile::fromMeta(good);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().mimeType, QStringLiteral("application/octet-stream"));
    EXPECT_EQ(plain.value().fileSize, 10);
    EXPECT_EQ(plain.value().status, TransferStatus::pending);
    EXPECT_EQ(plain.value().progress, 0.0);
    EXPECT_FALSE(plain.value().localPath);
    good["mimeType"] = nullptr;
    EXPECT_EQ(TransferFile::fromMeta(good).value().mimeType, QStringLiteral("application/octet-stream"));
    good["mimeType"] = "image/png";
    EXPECT_EQ(TransferFile::fromMeta(good).value().mimeType, QStringLiteral("image/png"));

    const std::pair<const char *, Json> broken[] = {
        {"fileSize", Json("10")},
        {"fileSize", Json(10.5)},
        {"fileSize", Json(18446744073709551615ULL)},
        {"fileSize", Json(-1)},
        {"fileSize", Json(std::numeric_limits<qint64>::min())},
        {"fileId", Json(7)},
        {"fileName", Json(nullptr)},
        {"mimeType", Json(3)},
        {"relativePath", Json::array()},
    };
    for (const auto &[key, value] : broken) {
        Json bad = meta("a.bin");
        bad[key] = value;
        EXPECT_FALSE(TransferFile::fromMeta(bad).ok()) << key << " = " << value.dump();
    }
    Json missingId = meta("a.bin");
    missingId.erase("fileId");
    EXPECT_FALSE(TransferFile::fromMeta(missingId).ok());
    EXPECT_FALSE(TransferFile::fromMeta(Json::array()).ok());
}

TEST(TransferFileTest, MetaHasTheWireKeysInOrder)
{
    TransferFile file(QStringLiteral("f-1"), QStringLiteral("写真.jpg"), 1234,
                      QStringLiteral("image/jpeg"), QStringLiteral("/home/u/写真.jpg"), std::nullopt);
    file.status = TransferStatus::completed;
    file.progress = 1.0;
    EXPECT_EQ(dumpJson(file.toMeta()),
              QByteArray("{\"fileId\":\"f-1\",\"fileName\":\"写真.jpg\",\"fileSize\":1234,"
                         "\"mimeType\":\"image/jpeg\"}"));
    file.relativePath = QStringLiteral("album/写真.jpg");
    EXPECT_EQ(dumpJson(file.toMeta()),
              QByteArray("{\"fileId\":\"f-1\",\"fileName\":\"写真.jpg\",\"fileSize\":1234,"
                         "\"mimeType\":\"image/jpeg\",\"relativePath\":\"album/写真.jpg\"}"));

    const TransferFilePtr copy = file.clone(QStringLiteral("f-2"));
    EXPECT_EQ(copy->fileId, QStringLiteral("f-2"));
    EXPECT_EQ(copy->status, TransferStatus::pending);
    EXPECT_EQ(copy->progress, 0.0);
    EXPECT_EQ(copy->localPath, file.localPath);
    EXPECT_EQ(copy->relativePath, file.relativePath);
    EXPECT_EQ(std::tie(copy->fileName, copy->fileSize, copy->mimeType),
              std::tie(file.fileName, file.fileSize, file.mimeType));
}

TEST(TransferFileTest, OverallProgressIsWeightedBySize)
{
    const auto session = [](QList<TransferFilePtr> files) {
        return TransferSession(QStringLiteral("t"), TransferDirection::send, std::move(files),
                               QStringLiteral("p"), TransferStatus::pending);
    };
    EXPECT_DOUBLE_EQ(session({fileOf(100, 1.0), fileOf(300, 0.0)}).overallProgress(), 0.25);
    EXPECT_EQ(session({fileOf(100, 1.0), fileOf(300, 0.0)}).totalSize(), 400);
    EXPECT_DOUBLE_EQ(session({fileOf(0, 1.0), fileOf(0, 0.0)}).overallProgress(), 0.5);
    EXPECT_DOUBLE_EQ(session({}).overallProgress(), 0.0);
    EXPECT_EQ(session({}).totalSize(), 0);
    // Sizes that do not fit a 64-bit sum (refused on arrival) never wrap around.
    const qint64 huge = qint64(1) << 62;
    const TransferSession big = session({fileOf(huge, 1.0), fileOf(huge, 0.0), fileOf(huge, 0.0)});
    EXPECT_EQ(big.totalSize(), std::numeric_limits<qint64>::max());
    EXPECT_GE(big.overallProgress(), 0.0);
    EXPECT_LE(big.overallProgress(), 1.0);
}

// A resume answer with one unusable offset keeps the others.
TEST(TransferFileTest, ResumeOffsetsLeaveOutOnlyTheUnusableEntries)
{
    const Json payload = Json::parse(
        R"({"transferId":"t","offsets":{"a":5,"b":"7","c":1.5,"d":18446744073709551615,"e":0}})");
    const std::optional<transfer::Offsets> offsets = transfer::resumeOffsetsOf(payload);
    ASSERT_TRUE(offsets);
    EXPECT_EQ(*offsets, (transfer::Offsets{{QStringLiteral("a"), 5}, {QStringLiteral("e"), 0}}));
    EXPECT_FALSE(transfer::resumeOffsetsOf(Json::parse(R"({"transferId":"t"})")));
}
