#pragma once

#include "file_transfer_service.h"
#include "transfer_files.h"
#include "transfer_messages.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace tarvex::transfer {

class TransferJournal;
struct TransferRecord;

// The transfers this device sends: offers the files, waits for the answer, streams the chunks,
// and asks where the receiver stands when the peer comes back or its connection is replaced.
// An accepted transfer keeps a record in the journal until it ends, so that a restart resumes
// it; a source file changed since the offer is not sent on.
class OutgoingTransfers : public QObject
{
    Q_OBJECT
public:
    OutgoingTransfers(ConnectionService &connections, TransferJournal &journal,
                      FileTransferDurations durations);
    ~OutgoingTransfers() override;

    QCoro::Task<bool> sendFiles(QString peerId, QList<TransferFilePtr> files, QString transferId);
    QCoro::Task<FileTransferService::SendResults> sendFilesToMany(QStringList peerIds,
                                                                  QList<TransferFilePtr> files,
                                                                  QStringList transferIds);
    bool cancelOffer(const QString &transferId);
    QCoro::Task<bool> cancelTransfer(QString transferId);

    bool contains(const QString &transferId) const { return m_outgoing.count(transferId) > 0; }
    TransferSessionPtr session(const QString &transferId) const;
    // In creation order.
    QList<TransferSessionPtr> sessions() const;

    void onAnswer(const QString &senderId, const Json &payload, bool accepted);
    void onResumeInfo(const QString &senderId, const Json &payload);
    // The receiver gave the transfer up.
    void onTransferError(const QString &senderId, const Json &payload);

    // Brings back the transfers of earlier runs as reconnecting; each resumes when its peer is
    // listed.
    void restore(const QList<TransferRecord> &records);
    // Drops a transfer that is not running; a receiver that is connected is told it failed.
    // False when the transfer is unknown or running.
    QCoro::Task<bool> removeTransfer(QString transferId);
    void onPeerConnected(const QString &peerId);

    // Sends still waiting for an answer end now, as unanswered; none starts any more.
    void dispose();

Q_SIGNALS:
    // A transfer or one of its files changed, or a transfer was added.
    void changed();
    // The file's completion has left this host: it was sent.
    void fileFinished(const tarvex::TransferSessionPtr &session, const tarvex::TransferFilePtr &file);

private:
    enum class SendOutcome { success, disconnected, failed };
    struct Outgoing;
    using OutgoingPtr = std::shared_ptr<Outgoing>;

    QCoro::Task<bool> continueSending(QString transferId);
    QCoro::Task<SendOutcome> sendOneFile(OutgoingPtr outgoing, TransferFilePtr file);
    QCoro::Task<SendOutcome> failSending(OutgoingPtr outgoing, TransferFilePtr file, QString error);
    // Notes down the completions that have left this host; false when one was lost with its
    // connection (its file goes back to waiting for a resume).
    bool noteDelivered(Outgoing &outgoing);
    static constexpr std::chrono::milliseconds kDeliveryPoll{10};
    QCoro::Task<void> resumeSession(QString transferId);
    QCoro::Task<std::optional<Offsets>> askResumeOffsets(OutgoingPtr outgoing);
    void keepRecord(const OutgoingPtr &outgoing);
    void dropRecord(const QString &transferId);

    ConnectionService &m_connections;
    TransferJournal &m_journal;
    const FileTransferDurations m_durations;

    std::map<QString, OutgoingPtr> m_outgoing;
    QStringList m_outgoingOrder;
    // The receiver's answer; nothing when it did not come (time ran out, withdrawn, disposed).
    std::map<QString, std::shared_ptr<OneShot<std::optional<bool>>>> m_acceptWaiters;
    std::map<QString, std::shared_ptr<OneShot<std::optional<Offsets>>>> m_resumeWaiters;
    // Per peer, how many connections have been registered for it: a change while a file is
    // sent means its connection was replaced.
    std::map<QString, quint64> m_listings;
    bool m_disposed = false;

    // Declared last, so destroyed first: it waits for reads still running.
    FileWorker m_files;
};

} // namespace tarvex::transfer
