#pragma once

#include "shared/models/transfer_file.h"
#include "util/result.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

namespace tarvex::transfer {

// One file that was sent or received completely.
struct TransferHistoryEntry
{
    QString transferId;
    TransferDirection direction = TransferDirection::receive;
    QString fileName;
    QString path; // the saved file (received) or the file that was sent
    QString peerId;
    QString peerName; // as the device was named then
    qint64 size = 0;
    QDateTime finishedAt;
    bool operator==(const TransferHistoryEntry &) const = default;
};

// The files sent and received, newest last, kept across restarts in one small JSON file of
// their own: the last kMaxEntries. Additions are gathered and written once a short moment
// later (a transfer of thousands of files writes a few times, not once per file), and at once
// by flush().
class TransferHistory : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 500;
    static constexpr std::chrono::milliseconds kWriteDelay{500};

    // Reads the file; one that is missing or unreadable is an empty history (logged).
    explicit TransferHistory(QString filePath, QObject *parent = nullptr);
    ~TransferHistory() override;

    // Oldest first.
    const std::deque<TransferHistoryEntry> &entries() const { return m_entries; }
    void add(TransferHistoryEntry entry);
    // Empties the history and its file.
    Status clear();
    // Writes what was added and not yet written.
    Status flush();

    // The transfers the entries tell of, as finished sessions (completed, every file saved),
    // oldest first; those named in except are left out.
    QList<TransferSessionPtr> finishedSessions(const QSet<QString> &except) const;

Q_SIGNALS:
    void changed();

private:
    void load();

    QString m_path;
    std::deque<TransferHistoryEntry> m_entries; // the oldest goes at the front
    QTimer m_pendingWrite;
};

} // namespace tarvex::transfer
