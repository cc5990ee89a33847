/*
 * Zips folders on disk with FolderZipper and reads the archive back with libzip, so names,
 * contents, compression and flags are judged from the file itself. The fixture's FolderPaths
 * serves both ends: sources are laid out under in/, and the archive turns up in temporaryDir(). A
 * run comes back as a Result around an optional transfer: an error when the folder cannot be
 * listed, no value when nothing could be zipped or the run was cancelled, a file otherwise. The
 * error log is found through HOME, a variable of the whole process, so tests that change it put it
 * back.
 */
#include "features/transfer/data/folder_zipper.h"
#include "platform/memory/folder_paths.h"
#include "support/await.h"
#include "support/test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <openssl/rand.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

using namespace tarvex;
using namespace tarvex::test;

namespace {

struct Entry
{
    QByteArray content;
    zip_uint16_t method = 0;
    bool utf8Name = false;
    time_t mtime = 0;
};

// Every entry of a ZIP file, read back with libzip.
std::map<QString, Entry> readZip(const QString &path)
{
    // Keyed by entry name, so two entries with the same name would count as one in size().
    std::map<QString, Entry> entries;
    int error = 0;
    // ZIP_CHECKCONS makes libzip compare the archive's headers and refuse an inconsistent file. A
    // refused or absent file gives an empty map, which fails the callers' checks on size and
    // names.
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        Entry entry;
        entry.method = stat.comp_method;
        entry.mtime = stat.mtime;
        // The name as stored, and whether the UTF-8 flag accompanies it.
        const char *raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        // Strict decoding takes a name without the UTF-8 flag as CP437 and converts it, so the
        // bytes of 写真 would come back changed. A plain ASCII name such as Docs/a.txt matches with
        // or without the flag, so the Japanese name is the one that puts it to the test.
        const char *strict = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_STRICT);
        entry.utf8Name = raw && strict && QByteArray(raw) == QByteArray(strict);
        // zip_fread writes straight into this buffer, so it must already have the uncompressed
        // size.
        entry.content.resize(qsizetype(stat.size));
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        zip_fread(file, entry.content.data(), stat.size);
        zip_fclose(file);
        entries[QString::fromUtf8(raw)] = entry;
    }
    zip_close(archive);
    return entries;
}

// Random bytes hardly shrink under deflate, so the archive grows about as large as its input. The
// size goes through int and must stay below 2 GiB.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(size));
    return bytes;
}

void makeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, bytes);
}

// HOME pointed at a temporary folder while it lives.
class TemporaryHome
{
public:
    // The old HOME is saved in the initialiser list, before the body overwrites it.
    TemporaryHome() : m_old(qgetenv("HOME")) { qputenv("HOME", QFile::encodeName(m_dir.path())); }
    ~TemporaryHome() { qputenv("HOME", m_old); }
    QString logPath() const { return m_dir.filePath(FolderZipper::kErrorLogName); }

private:
    // Outlives the destructor's body, so HOME points elsewhere again before the folder is deleted.
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// The zipper is constructed from paths, so paths has to stay declared before it.
struct ZipperTest : ::testing::Test
{
    platform::FolderPaths paths;
    FolderZipper zipper{paths};
    QString input(const QString &relative) const { return paths.filePath(QStringLiteral("in/") + relative); }
};

} // namespace

TEST_F(ZipperTest, EntriesAreNamedAfterTheFolderAndEmptyFoldersLeftOut)
{
    // A fresh HOME makes the check for an absent log at the end speak for this run alone.
    TemporaryHome home;
    makeFile(input(QStringLiteral("Docs/a.txt")), "alpha alpha alpha");
    makeFile(input(QStringLiteral("Docs/sub/写真.txt")), "beta");
    QDir().mkpath(input(QStringLiteral("Docs/empty")));
    // Links are followed, but a link back up the tree is not walked round forever.
    ASSERT_TRUE(QFile::link(input(QStringLiteral("Docs")), input(QStringLiteral("Docs/sub/loop"))));
    // A link to a file becomes an entry of its own, under the link's name.
    ASSERT_TRUE(QFile::link(input(QStringLiteral("Docs/a.txt")), input(QStringLiteral("Docs/link.txt"))));
    // The target does not exist. Such a link is left out silently: it gives neither an entry nor a
    // line in the log.
    ASSERT_TRUE(QFile::link(input(QStringLiteral("nowhere")), input(QStringLiteral("Docs/dangling"))));

    const time_t before = std::time(nullptr);
    const Result<std::optional<TransferFilePtr>> zipped = await(zipper.zipFolder(input(QStringLiteral("Docs"))));
    ASSERT_TRUE(zipped.ok()) << qPrintable(zipped.error());
    ASSERT_TRUE(zipped.value().has_value());
    const TransferFile &file = **zipped.value();
    const QString zipPath = QDir(paths.temporaryDir()).filePath(QStringLiteral("Docs.zip"));
    EXPECT_EQ(file.fileName, QStringLiteral("Docs.zip"));
    EXPECT_EQ(file.mimeType, QStringLiteral("application/zip"));
    EXPECT_EQ(file.localPath, zipPath);
    EXPECT_EQ(file.fileSize, QFileInfo(zipPath).size());
    EXPECT_EQ(file.status, TransferStatus::pending);
    EXPECT_EQ(file.fileId.size(), 36);

    const std::map<QString, Entry> entries = readZip(zipPath);
    QStringList names;
    for (const auto &[name, entry] : entries) {
        names << name;
        EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << qPrintable(name);
        EXPECT_TRUE(entry.utf8Name) << qPrintable(name);
        // ZIP stores times in steps of two seconds, so second 31 can read back as 30; the added 2
        // covers that loss.
        EXPECT_GE(entry.mtime + 2, before) << qPrintable(name);
    }
    names.sort();
    // The list is exact: the empty folder, anything reached through the loop, or the dangling link
    // would show up as an extra name.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/link.txt"),
                                  QStringLiteral("Docs/sub/写真.txt")}));
    EXPECT_EQ(entries.at(QStringLiteral("Docs/a.txt")).content, "alpha alpha alpha");
    EXPECT_EQ(entries.at(QStringLiteral("Docs/sub/写真.txt")).content, "beta");
    EXPECT_FALSE(QFile::exists(home.logPath())) << "nothing to report";

    // Another folder of the same name replaces the ZIP file.
    makeFile(input(QStringLiteral("other/Docs/b.txt")), "gamma");
    ASSERT_TRUE(await(zipper.zipFolder(input(QStringLiteral("other/Docs")))).ok());
    // A single entry proves that the old archive was replaced and not added to.
    EXPECT_EQ(readZip(zipPath).size(), 1u);
    EXPECT_EQ(readZip(zipPath).at(QStringLiteral("Docs/b.txt")).content, "gamma");
}

// /proc/self/mem opens but cannot be read at offset 0, even for root: a stand-in for any
// unreadable file.
TEST_F(ZipperTest, UnreadableFilesAreLoggedAndLeftOut)
{
    TemporaryHome home;
    makeFile(input(QStringLiteral("Mixed/good.txt")), "good");
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), input(QStringLiteral("Mixed/bad.bin"))));
    QDir().mkpath(input(QStringLiteral("Broken")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), input(QStringLiteral("Broken/only.bin"))));

    const Result<std::optional<TransferFilePtr>> mixed = await(zipper.zipFolder(input(QStringLiteral("Mixed"))));
    // One unreadable file does not fail the run; the archive is made from the rest.
    ASSERT_TRUE(mixed.ok() && mixed.value());
    const std::map<QString, Entry> entries = readZip(*(*mixed.value())->localPath);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count(QStringLiteral("Mixed/good.txt")));

    const Result<std::optional<TransferFilePtr>> broken = await(zipper.zipFolder(input(QStringLiteral("Broken"))));
    ASSERT_TRUE(broken.ok());
    // With its only file unreadable, the folder ends in success without a value, and no empty ZIP
    // file is left.
    EXPECT_FALSE(broken.value().has_value());
    EXPECT_FALSE(QFile::exists(QDir(paths.temporaryDir()).filePath(QStringLiteral("Broken.zip"))));

    const QStringList lines = QString::fromUtf8(readFile(home.logPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Both runs append to the same log, one line for each unreadable file, so the first line
    // belongs to Mixed and the second to Broken.
    ASSERT_EQ(lines.size(), 2);
    const QString stamp = QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?\] )");
    // The path field names the folder being zipped, while the error text begins with the file that
    // failed. Paths are escaped because characters such as the dot have a meaning in a pattern.
    EXPECT_TRUE(QRegularExpression(stamp + QStringLiteral("source=zipFolder:readFile path=")
                                   + QRegularExpression::escape(input(QStringLiteral("Mixed")))
                                   + QStringLiteral(" error=") + QRegularExpression::escape(input(QStringLiteral("Mixed/bad.bin")))
                                   + QStringLiteral(": .+$"))
                    .match(lines[0]).hasMatch()) << qPrintable(lines[0]);
    EXPECT_TRUE(lines[1].contains(QStringLiteral(" path=") + input(QStringLiteral("Broken")) + QStringLiteral(" error=")))
        << qPrintable(lines[1]);
}

TEST_F(ZipperTest, AFolderThatCannotBeListedFailsTheZipping)
{
    const Result<std::optional<TransferFilePtr>> zipped =
        await(zipper.zipFolder(input(QStringLiteral("missing"))));
    EXPECT_FALSE(zipped.ok());
    EXPECT_TRUE(zipped.error().contains(QStringLiteral("missing"))) << qPrintable(zipped.error());
    // The failure path has to clear the running state as well.
    EXPECT_FALSE(zipper.isZipping());
}

TEST_F(ZipperTest, CancellingEndsTheWaitAtOnceAndWritesNothing)
{
    // Eight files of 16 MiB make 128 MiB of data that deflate cannot shorten, which keeps the
    // worker busy long enough to be cancelled midway.
    for (int i = 0; i < 8; ++i)
        makeFile(input(QStringLiteral("Big/part%1.bin").arg(i)), randomBytes(16 << 20));
    // Held without awaiting it, so that the test can cancel in between; it is moved into await
    // afterwards.
    QCoro::Task<Result<std::optional<TransferFilePtr>>> zipping = zipper.zipFolder(input(QStringLiteral("Big")));
    // The worker has begun writing the archive: there is something to stop and to clean up.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Hidden files count too, so a temporary file with a leading dot is noticed.
        return !QDir(paths.temporaryDir()).entryList(QDir::Files | QDir::Hidden).isEmpty();
    }, 10000));
    ASSERT_TRUE(zipper.isZipping());
    QElapsedTimer clock;
    clock.start();
    zipper.cancel();
    const Result<std::optional<TransferFilePtr>> result = await(std::move(zipping));
    // Far less than zipping the rest would take: the waiting caller is released without waiting
    // for the worker.
    EXPECT_LT(clock.elapsed(), 100);
    ASSERT_TRUE(result.ok());
    // Cancelling is reported as success without a value, not as an error.
    EXPECT_FALSE(result.value().has_value());
    EXPECT_FALSE(zipper.isZipping());
    // The worker stops too and leaves no ZIP file and no temporary file behind.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return QDir(paths.temporaryDir()).entryList(QDir::Files | QDir::Hidden).isEmpty();
    }, 10000)) << qPrintable(QDir(paths.temporaryDir()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')));
}

TEST(FolderErrorLogTest, LinesCarryMillisecondsAndMicrosecondsOnlyWhenSet)
{
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "UTC");
    // The C library takes up a changed TZ on tzset(), so it follows both the change and the
    // restoring.
    tzset();
    // Counted in microseconds: the last three digits are 000 here, so the line stops at .123.
    // Adding 456 gives .123456, and adding 7 gives .123007 with its zeros kept.
    const qint64 at = 1772874301123000; // 2026-03-07 09:05:01.123 UTC
    EXPECT_EQ(FolderZipper::folderErrorLine(at, QStringLiteral("pickFolder"), QStringLiteral("/p"), QStringLiteral("e")),
              QStringLiteral("[2026-03-07 09:05:01.123] source=pickFolder path=/p error=e\n"));
    EXPECT_EQ(FolderZipper::folderErrorLine(at + 456, QStringLiteral("dropped"), QStringLiteral("/写真"), QStringLiteral("x: y")),
              QStringLiteral("[2026-03-07 09:05:01.123456] source=dropped path=/写真 error=x: y\n"));
    EXPECT_EQ(FolderZipper::folderErrorLine(at + 7, QStringLiteral("s"), QStringLiteral("p"), QStringLiteral("e")),
              QStringLiteral("[2026-03-07 09:05:01.123007] source=s path=p error=e\n"));
    // qgetenv returns a null array for an unset variable, which tells unset from empty, so each is
    // restored as it was.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();

    // Without a home folder nothing is written and only a debug line tells.
    const QByteArray oldHome = qgetenv("HOME");
    qunsetenv("HOME");
    LogCapture log;
    FolderZipper::logFolderError(QStringLiteral("dropped"), QStringLiteral("/x"), QStringLiteral("e"));
    qputenv("HOME", oldHome);
    EXPECT_TRUE(log.contains(QStringLiteral("フォルダエラーログファイルへの書き込みに失敗しました: ")));
}
