/*
 * Packs one folder into a ZIP on a detached thread and brings the outcome back to a waiting
 * coroutine on the event loop. zipFolder picks the target path and awaits runZipWorker, which
 * starts the thread; there zipFolderInWorker lists the whole tree first and then adds the files
 * with libzip, which writes them when the archive is closed. The result returns as a queued call
 * that completes the one-shot reply. The thread and its caller share an atomic flag, which the
 * listing, the adding loop and the closing each look at, so cancel() can stop any of them.
 */
#include "folder_zipper.h"

#include "platform/platform_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>

#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcZip, "tarvex.transfer.zip")

namespace tarvex {

namespace {

using Entries = std::vector<std::pair<QByteArray, QByteArray>>; // entry name (UTF-8), file path

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// cleanPath drops a trailing slash first: "/home/a/Photos/" gives "Photos", where fileName() on
// the uncleaned path would be empty. The name serves both as the top folder of the entries and as
// the ZIP's own name.
QString folderName(const QString &folderPath)
{
    return QFileInfo(QDir::cleanPath(folderPath)).fileName();
}

// Recursive listing that follows symbolic links. A folder that is already one of the folders
// being listed (a link back up the tree) is not entered again.
class Lister
{
public:
    Lister(Entries &entries, const std::atomic<bool> &cancelled)
        : m_entries(entries), m_cancelled(cancelled)
    {
    }

    // Adds the regular files under dir to m_entries, depth first, each under prefix plus its
    // relative path; an empty folder leaves no entry. A subfolder that cannot be opened fails the
    // whole listing, not just its own part.
    Status list(const QByteArray &dir, const QByteArray &prefix)
    {
        DIR *handle = ::opendir(dir.constData());
        if (!handle)
            return Status::failure(QFile::decodeName(dir) + QStringLiteral(": ") + systemError(errno));
        struct stat self;
        const std::pair<dev_t, ino_t> id = ::fstat(::dirfd(handle), &self) == 0
                                               ? std::pair(self.st_dev, self.st_ino)
                                               : std::pair<dev_t, ino_t>(0, 0);
        if (!m_ancestors.insert(id).second) {
            ::closedir(handle);
            // Success, so that a loop is left out of the ZIP rather than failing it. With a/b/up
            // linking back to a, the files of a and b are listed once and "up" adds nothing.
            return Status::success();
        }
        Status status;
        errno = 0;
        while (const dirent *entry = ::readdir(handle)) {
            if (m_cancelled)
                break;
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray path = dir + '/' + name;
            struct stat info;
            // A link to nothing is neither a file nor a folder: skipped like other kinds.
            if (::stat(path.constData(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                status = list(path, prefix + QFile::decodeName(name).toUtf8() + '/');
                if (!status)
                    break;
            } else if (S_ISREG(info.st_mode)) {
                // Two spellings of one name: the entry gets UTF-8, while path keeps the raw bytes
                // readdir gave, so the file can be opened whatever the decoding made of them.
                m_entries.emplace_back(prefix + QFile::decodeName(name).toUtf8(), path);
            }
            errno = 0;
        }
        if (status && errno != 0)
            status = Status::failure(QFile::decodeName(dir) + QStringLiteral(": ") + systemError(errno));
        ::closedir(handle);
        // Only the folders on the way down to the current one stay in the set, so a folder reached
        // through two sibling links is listed under both names.
        m_ancestors.erase(id);
        return status;
    }

private:
    Entries &m_entries;
    const std::atomic<bool> &m_cancelled;
    std::set<std::pair<dev_t, ino_t>> m_ancestors;
};

// Whether the file can be opened and its first byte read; the error text otherwise.
std::optional<QString> unreadable(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    char byte;
    // An empty file gives 0 bytes here, which is not a failure; only a negative answer is.
    const bool failed = ::pread(fd, &byte, 1, 0) < 0;
    // Kept at once, since close() may change errno before the text is made.
    const int code = errno;
    ::close(fd);
    return failed ? std::optional(systemError(code)) : std::nullopt;
}

QString zipError(zip_t *archive)
{
    return QString::fromLocal8Bit(zip_strerror(archive));
}

int isCancelled(zip_t *, void *flag)
{
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

} // namespace

using Reply = OneShot<std::optional<Result<ZipFolderResult>>>;

// The state of one zipping. The thread takes its own share of the flag, so the flag stays valid
// after cancel() or the destructor has let go of the worker, for as long as the thread still polls
// it.
struct FolderZipper::Worker
{
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // Completed on the event loop's thread only.
    std::shared_ptr<Reply> reply = std::make_shared<Reply>();
};

namespace {

// The thread holds the flag and a weak link to the reply: it never owns an object of the
// event loop's thread, and its result is handed over on that thread.
void startWorkerThread(const QString &folderPath, const QString &zipPath,
                       std::shared_ptr<std::atomic<bool>> cancelled, std::weak_ptr<Reply> reply)
{
    std::thread([folderPath, zipPath, cancelled, reply] {
        Result<ZipFolderResult> result =
            FolderZipper::zipFolderInWorker(folderPath, zipPath, *cancelled);
        // Posted to the application object, so the lambda runs on that object's thread. If the
        // waiting side is gone by then, lock() yields nothing and the result is dropped.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [reply, result = std::move(result)] {
                if (const auto shot = reply.lock())
                    shot->complete(std::optional(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace

FolderZipper::FolderZipper(platform::PlatformPaths &paths) : m_paths(paths) {}

FolderZipper::~FolderZipper()
{
    cancel();
}

Result<ZipFolderResult> FolderZipper::zipFolderInWorker(const QString &folderPath,
                                                        const QString &zipPath,
                                                        const std::atomic<bool> &cancelled)
{
    Entries entries;
    Lister lister(entries, cancelled);
    if (Status listed = lister.list(QFile::encodeName(QDir::cleanPath(folderPath)),
                                    folderName(folderPath).toUtf8() + '/');
        !listed)
        return Result<ZipFolderResult>(listed);
    if (cancelled)
        return Result<ZipFolderResult>::failure(QStringLiteral("cancelled"));

    ZipFolderResult result;
    int openError = 0;
    // ZIP_TRUNCATE starts from an empty archive even when zipPath exists; ZIP_CREATE alone would
    // open the old ZIP and keep its entries.
    zip_t *archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE,
                              &openError);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Result<ZipFolderResult>::failure(text);
    }
    // The compression happens in zip_close(), after the loop's own checks are over, so libzip has
    // to poll the flag there; a non-zero answer makes it give up. The const_cast only fits the
    // pointer into a void *, as isCancelled just loads it.
    zip_register_cancel_callback_with_state(archive, isCancelled, nullptr,
                                            const_cast<std::atomic<bool> *>(&cancelled));
    const time_t now = std::time(nullptr);
    int added = 0;
    for (const auto &[name, path] : entries) {
        if (cancelled)
            break;
        // libzip would meet an unreadable file only inside zip_close(), where it fails the whole
        // archive; trying it here costs just that one file.
        if (const std::optional<QString> failed = unreadable(path)) {
            result.errors << QFile::decodeName(path) + QStringLiteral(": ") + *failed;
            continue;
        }
        // The file is read while the archive is written, one entry after another.
        zip_source_t *source = zip_source_file(archive, path.constData(), 0, -1);
        const zip_int64_t index =
            source ? zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                   : -1;
        // The archive owns a source only once zip_file_add() has succeeded; until then it has to
        // be freed here.
        if (index < 0) {
            if (source)
                zip_source_free(source);
            result.errors << QFile::decodeName(path) + QStringLiteral(": ") + zipError(archive);
            continue;
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, zip_uint64_t(index), now, 0);
        ++added;
    }
    if (added == 0 || cancelled) {
        zip_discard(archive); // leaves an older file of that name as it was
        if (cancelled)
            return Result<ZipFolderResult>::failure(QStringLiteral("cancelled"));
        return result;
    }
    // On failure, a cancel included, the archive stays allocated, so its error text is read first
    // and zip_discard() then frees it.
    if (zip_close(archive) != 0) {
        const QString text = zipError(archive);
        zip_discard(archive);
        return Result<ZipFolderResult>::failure(text);
    }
    result.zipWritten = true;
    result.zipSize = QFileInfo(zipPath).size();
    return result;
}

QCoro::Task<std::optional<Result<ZipFolderResult>>>
FolderZipper::runZipWorker(QString folderPath, QString zipPath)
{
    auto worker = std::make_shared<Worker>();
    m_current = worker;
    startWorkerThread(folderPath, zipPath, worker->cancelled, worker->reply);
    const std::shared_ptr<Reply> shot = worker->reply;
    std::optional<Result<ZipFolderResult>> result = co_await shot->wait();
    // A zipping started during the wait has put its own worker into m_current, which must stay for
    // cancel() to reach it.
    if (m_current == worker)
        m_current.reset();
    co_return result;
}

// The worker is taken out of m_current first, so code that resumes when the reply completes
// already finds isZipping() false. The thread is not joined: it sees the flag at its next check
// and ends by itself.
void FolderZipper::cancel()
{
    if (const std::shared_ptr<Worker> worker = std::exchange(m_current, nullptr)) {
        *worker->cancelled = true;
        worker->reply->complete(std::nullopt);
    }
}

QCoro::Task<Result<std::optional<TransferFilePtr>>> FolderZipper::zipFolder(QString folderPath)
{
    using Outcome = Result<std::optional<TransferFilePtr>>;
    const QString name = folderName(folderPath);
    const QString temporary = m_paths.temporaryDir();
    if (!QDir().mkpath(temporary))
        co_return Outcome::failure(QStringLiteral("cannot create the temporary folder ") + temporary);
    const QString zipPath = QDir(temporary).filePath(name + QStringLiteral(".zip"));
    const std::optional<Result<ZipFolderResult>> result = co_await runZipWorker(folderPath, zipPath);
    if (!result)
        co_return Outcome(std::optional<TransferFilePtr>());
    if (!*result)
        co_return Outcome::failure(result->error());
    // Runs before the zipWritten test, so skipped files are logged even when no ZIP was made. Each
    // text already starts with the file's own path; the path logged beside it is that of the
    // chosen folder.
    for (const QString &error : result->value().errors)
        logFolderError(kReadFileSource, folderPath, error);
    if (!result->value().zipWritten)
        co_return Outcome(std::optional<TransferFilePtr>());
    auto file = std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                               name + QStringLiteral(".zip"),
                                               result->value().zipSize,
                                               QStringLiteral("application/zip"), zipPath,
                                               std::nullopt);
    co_return Outcome(std::optional<TransferFilePtr>(std::move(file)));
}

QString FolderZipper::folderErrorLine(qint64 microsSinceEpoch, const QString &source,
                                      const QString &path, const QString &error)
{
    // Rounds down, not towards zero, so micros stays within 0 to 999 before the epoch too: -1
    // gives millis -1 and micros 999, where plain division would give 0 and -1. After it, 1234567
    // gives 1234 and 567.
    const qint64 millis = microsSinceEpoch / 1000 - (microsSinceEpoch % 1000 < 0 ? 1 : 0);
    const int micros = int(microsSinceEpoch - millis * 1000);
    QString stamp = QDateTime::fromMSecsSinceEpoch(millis).toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The fraction has six digits, or three when the last three are zero: micros 7 adds "007".
    if (micros != 0)
        stamp += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return QLatin1Char('[') + stamp + QStringLiteral("] source=") + source
           + QStringLiteral(" path=") + path + QStringLiteral(" error=") + error
           + QLatin1Char('\n');
}

void FolderZipper::logFolderError(const QString &source, const QString &path, const QString &error)
{
    static const QString kSentence = QStringLiteral("フォルダエラーログファイルへの書き込みに失敗しました: ");
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        qCDebug(lcZip).noquote() << kSentence + QStringLiteral("HOME is not set");
        return;
    }
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    QFile log(QDir(home).filePath(kErrorLogName));
    const QByteArray line = folderErrorLine(now, source, path, error).toUtf8();
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append) || log.write(line) != line.size())
        qCDebug(lcZip).noquote() << kSentence + log.errorString();
}

} // namespace tarvex
