#pragma once

// What a transfer keeps on disk so that it outlives the application: one small record per
// transfer, written when it is accepted, with a line appended as each file completes, and
// removed when it ends. Nothing is written per chunk or rewritten per file.

#include "shared/models/transfer_file.h"
#include "util/json.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <map>
#include <optional>

namespace tarvex::transfer {

// The hidden part file a received file is written to until it completes.
QString partFileName(const QString &transferId, const QString &fileId);
// The folder of a received file's relative path ("" when it has none).
QString relativeFolderOf(const TransferFile &file);

struct TransferRecord
{
    TransferSessionPtr session;
    // Receiving: the save folder the transfer was accepted into.
    QString saveRoot;
    // Sending: each source file's modification time when it was offered (ms since the epoch).
    std::map<QString, qint64> sourceModified;

    // Receiving: where the file's part file is, beneath the save folder.
    QString partPath(const TransferFile &file) const;
};

// The records, one JSON file per transfer in a folder of their own. Names are derived from the
// transfer's id, so that a peer's id never becomes a path.
class TransferJournal
{
public:
    // Records and part files left this long without a change are given up.
    static constexpr std::chrono::hours kMaxAge{24 * 7};

    explicit TransferJournal(QString folder);

    void save(const TransferRecord &record);
    // Appends the file's completion (and where it was saved) to the transfer's record.
    void noteCompleted(TransferDirection direction, const QString &transferId,
                       const TransferFile &file);
    // Takes back a completion noted for a file that then could not be saved after all.
    void noteFailed(TransferDirection direction, const QString &transferId, const QString &fileId);
    void remove(TransferDirection direction, const QString &transferId);

    // The folders part files were made in, noted before each is made, so that part files left
    // without a record can be found again in sub-folders of the save folder, and nowhere else.
    void notePartFolder(const QString &folder);
    QStringList partFolders();
    // Forgets every noted folder but these.
    void keepPartFolders(const QStringList &folders);

    // Every record still worth resuming. Those older than maxAge (by their own time and their
    // part files') are deleted with their part files, one log line each; unreadable ones are
    // deleted too.
    QList<TransferRecord> load(const QDateTime &now = QDateTime::currentDateTimeUtc(),
                               std::chrono::milliseconds maxAge = kMaxAge);

    const QString &folder() const { return m_folder; }

private:
    QString pathOf(TransferDirection direction, const QString &transferId) const;
    void append(TransferDirection direction, const QString &transferId, const Json &line);

    void readPartFolders();

    QString m_folder;
    std::optional<QSet<QString>> m_partFolders; // read on first use
};

} // namespace tarvex::transfer
