#pragma once

#include "file_transfer_service.h"
#include "transfer_files.h"
#include "transfer_messages.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

namespace tarvex::transfer {

class PartFile;
class TransferJournal;
struct TransferRecord;

// The transfers peers send to this device: an offer waits to be accepted or refused; the
// chunks of an accepted one go into hidden part files in the save folder, which are renamed to
// safe, unique names as each file completes. A transfer without news for too long is marked
// failed; a sender coming back is told how far each file got. An accepted transfer keeps a
// record in the journal until it ends, so that it comes back after a restart.
class IncomingTransfers : public QObject
{
    Q_OBJECT
public:
    // isOutgoingId tells whether this device already sends a transfer under an id, which an
    // offer then cannot take.
    IncomingTransfers(ConnectionService &connections, LocalDbService &store,
                      platform::PlatformPaths &paths, TransferJournal &journal,
                      FileTransferDurations durations,
                      std::function<bool(const QString &transferId)> isOutgoingId);
    ~IncomingTransfers() override;

    QCoro::Task<void> acceptIncoming(QString transferId);
    QCoro::Task<void> rejectIncoming(QString transferId);
    // An offer not yet answered is refused; a running or waiting transfer is given up, with
    // its part files and record, and the sender told. False when there is nothing to cancel.
    QCoro::Task<bool> cancelTransfer(QString transferId);
    // Drops a transfer that is not running (waiting for its sender, failed or ended) with its
    // part files; a sender that may still come back for it is told it failed. False when the
    // transfer is unknown or running.
    QCoro::Task<bool> removeTransfer(QString transferId);
    QString saveDir();

    // Brings back the transfers of earlier runs as reconnecting, each file from its part file's
    // size; part files of a vanished transfer left for a week are deleted.
    void restore(const QList<TransferRecord> &records);

    TransferSessionPtr session(const QString &transferId) const;
    // In arrival order.
    QList<TransferSessionPtr> sessions() const;

    void onRequest(const QString &senderId, const Json &payload);
    // Takes the chunk's data out of the payload.
    void onChunk(const QString &senderId, Json &payload);
    void onComplete(const QString &senderId, const Json &payload);
    void onTransferError(const QString &senderId, const Json &payload);
    void onResumeRequest(const QString &senderId, const Json &payload);

    // Stops the stall timers and closes the part files that are open (they stay on disk).
    void dispose();

Q_SIGNALS:
    // A transfer or one of its files changed, or a transfer was added or dropped.
    void changed();
    void requested(const tarvex::TransferSessionPtr &session);
    // Every file of the transfer was saved.
    void completed(const tarvex::TransferSessionPtr &session);
    // One file was saved under its final name.
    void fileFinished(const tarvex::TransferSessionPtr &session, const tarvex::TransferFilePtr &file);

private:
    struct Incoming;
    using IncomingPtr = std::shared_ptr<Incoming>;

    QCoro::Task<void> answerResume(QString peerId, Json message);
    IncomingPtr incomingFrom(const QString &senderId, const Json &payload) const;
    void writeChunk(const IncomingPtr &incoming, TransferFile &file, qint64 offset, FileWorker::Bytes bytes);
    void onWritten(const IncomingPtr &incoming, const QString &fileId,
                   const std::shared_ptr<PartFile> &sink, qint64 end, const Status &written);
    void easePressure(const QString &peerId, qint64 bytes);
    void completeFile(const IncomingPtr &incoming, const TransferFilePtr &file);
    std::shared_ptr<PartFile> sinkFor(Incoming &incoming, TransferFile &file);
    void finalizeIncomingFile(Incoming &incoming, TransferFile &file);
    void abortIncomingFile(Incoming &incoming, TransferFile &file);
    void onIncomingStalled(const QString &transferId);
    void keepRecord(const Incoming &incoming);
    void dropRecord(const Incoming &incoming);
    void finishInterruptedMove(const TransferRecord &record, TransferFile &file, const QString &realRoot);
    void removeStaleOrphanParts(const QList<TransferRecord> &kept);

    ConnectionService &m_connections;
    LocalDbService &m_store;
    platform::PlatformPaths &m_paths;
    TransferJournal &m_journal;
    const FileTransferDurations m_durations;
    const std::function<bool(const QString &transferId)> m_isOutgoingId;

    std::map<QString, IncomingPtr> m_incoming;
    QStringList m_incomingOrder;

    // Chunk bytes a peer has sent that wait for the file worker: over kMaxQueuedWrites, reading
    // from that peer holds until half of them are written.
    static constexpr qint64 kMaxQueuedWrites = 8 * 1024 * 1024;
    struct PeerWrites
    {
        qint64 queued = 0;
        std::shared_ptr<void> readingHold;
    };
    std::map<QString, PeerWrites> m_peerWrites;

    // Declared last, so destroyed first: it waits for writes still running, and drops their
    // results with this object.
    FileWorker m_files;
};

} // namespace tarvex::transfer
