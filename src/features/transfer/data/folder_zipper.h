#pragma once

#include "shared/models/transfer_file.h"
#include "util/async.h"
#include "util/result.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

namespace tarvex {

namespace platform {
class PlatformPaths;
}

// What the zip worker hands back.
struct ZipFolderResult
{
    // The ZIP file was written (at the path the worker was given); false when the folder held
    // no readable file.
    bool zipWritten = false;
    qint64 zipSize = 0;
    // One text per file that could not be read, in the order met: "<path>: <error>".
    QStringList errors;
};

// Turns a folder into one ZIP file in the temporary folder, to be offered as a single file.
// The work runs on a worker thread that shares nothing with the caller but its arguments, a
// cancel flag and the one result. The ZIP is streamed to disk as it is built, so memory use
// does not grow with the folder.
class FolderZipper
{
public:
    static inline const QString kErrorLogName = QStringLiteral("tarvex_folder_error.log");
    static inline const QString kReadFileSource = QStringLiteral("zipFolder:readFile");

    explicit FolderZipper(platform::PlatformPaths &paths);
    ~FolderZipper(); // cancels a zipping that still runs

    // The folder as "<name>.zip" in the temporary folder (an older file of that name is
    // replaced), ready to send; nothing when the folder held no readable file or the zipping
    // was cancelled. Fails when the folder cannot be listed or the ZIP cannot be written.
    // Unreadable files are left out and written to the folder error log.
    QCoro::Task<Result<std::optional<TransferFilePtr>>> zipFolder(QString folderPath);
    // Runs the worker for folderPath, writing zipPath; nothing when cancelled first.
    QCoro::Task<std::optional<Result<ZipFolderResult>>> runZipWorker(QString folderPath,
                                                                      QString zipPath);
    // Ends the wait of the running zipping at once and stops its worker.
    void cancel();
    bool isZipping() const { return m_current != nullptr; }

    // The worker's side: lists folderPath recursively (following symbolic links, never round a
    // loop) and writes every readable regular file as the Deflate entry
    // "<folder name>/<relative path>" with a UTF-8 name. Stops early when cancelled is set.
    static Result<ZipFolderResult> zipFolderInWorker(const QString &folderPath,
                                                     const QString &zipPath,
                                                     const std::atomic<bool> &cancelled);

    // Appends one line to "tarvex_folder_error.log" in the home folder; failures (and a missing
    // HOME) end in a debug line only.
    static void logFolderError(const QString &source, const QString &path, const QString &error);
    // The log line for a moment given in microseconds since the epoch, in local time.
    static QString folderErrorLine(qint64 microsSinceEpoch, const QString &source,
                                   const QString &path, const QString &error);

private:
    struct Worker;
    platform::PlatformPaths &m_paths;
    std::shared_ptr<Worker> m_current;
};

} // namespace tarvex
