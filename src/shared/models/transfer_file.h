#pragma once

#include "util/json.h"
#include "util/result.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tarvex {

// The state of one file or of one whole transfer (the order is the documented one).
enum class TransferStatus { pending, rejected, transferring, reconnecting, completed, error };

// Which side of a transfer this device is on.
enum class TransferDirection { send, receive };
// Why an offer that was never accepted ended, where its status alone would not tell: nobody
// answered in time, or it was withdrawn here. Shown to the user only; not sent, not stored.
enum class TransferEnding { none, unanswered, cancelled };

const char *toString(TransferStatus status);
const char *toString(TransferDirection direction);

// One file of a transfer. The file-transfer service changes localPath, status and progress in
// place; screens hold the very same objects (shared), so they see the changes.
class TransferFile
{
public:
    static inline const QString kDefaultMimeType = QStringLiteral("application/octet-stream");

    TransferFile(QString fileId, QString fileName, qint64 fileSize, QString mimeType,
                 std::optional<QString> localPath, std::optional<QString> relativePath);

    // The description put into a transfer request: "fileId", "fileName", "fileSize",
    // "mimeType" and, only when set, "relativePath". Nothing local leaves the device.
    Json toMeta() const;
    // A peer's description, with its name and relative path made safe for this disk. A value
    // of the wrong type fails (the caller drops the whole request).
    static Result<TransferFile> fromMeta(const Json &meta);
    // The same file under a new id, not started.
    std::shared_ptr<TransferFile> clone(const QString &newFileId) const;

    // Exposed for the tables of cases in the tests; fromMeta applies them.
    static QString sanitizeFileName(const QString &name);
    static std::optional<QString> sanitizeRelativePath(const std::optional<QString> &path);

    QString fileId;
    QString fileName;
    qint64 fileSize = 0;
    QString mimeType;
    std::optional<QString> localPath;
    std::optional<QString> relativePath;
    TransferStatus status = TransferStatus::pending;
    double progress = 0.0;
};

using TransferFilePtr = std::shared_ptr<TransferFile>;

// One transfer between this device and one peer. The list of files never changes.
class TransferSession
{
public:
    TransferSession(QString transferId, TransferDirection direction, QList<TransferFilePtr> files,
                    QString peerId, TransferStatus status);

    qint64 totalSize() const;
    // Mean of the files' progress weighted by size; a plain mean when every size is 0.
    double overallProgress() const;

    QString transferId;
    TransferDirection direction;
    QList<TransferFilePtr> files;
    QString peerId;
    TransferStatus status;
    TransferEnding ending = TransferEnding::none;
    // The peer's name when the transfer began, for showing it after the device is gone.
    QString peerName;
};

using TransferSessionPtr = std::shared_ptr<TransferSession>;

} // namespace tarvex
