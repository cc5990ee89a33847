#pragma once

#include "features/transfer/data/save_folder_paths.h" // uniqueName, public through this header
#include "features/transfer/domain/receive_policy.h"
#include "shared/models/network_models.h"
#include "shared/models/transfer_file.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"
#include "shared/services/setting_keys.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace tarvex {

class ConnectionService;
class LocalDbService;
namespace platform {
class PlatformPaths;
}
namespace transfer {
class IncomingTransfers;
class OutgoingTransfers;
class TransferHistory;
class TransferJournal;
}

// Every wait of the file transfers, in one place so that tests can shorten them.
struct FileTransferDurations
{
    std::chrono::milliseconds answerWait{60000}; // for the receiver's accept or refusal
    std::chrono::milliseconds resumeWait{10000}; // for the receiver's resume offsets
    std::chrono::milliseconds stallLimit{90000}; // an accepted incoming transfer without news
    // An offer nobody answered is dropped after this: the sender's answer wait and a margin.
    std::chrono::milliseconds pendingLimit{answerWait + std::chrono::seconds(30)};
};

// Moves files between this device and its connected peers over the peer link: offers files to
// one or several peers and streams them in 1 MiB chunks; turns a peer's offer into an incoming
// transfer that is accepted or refused, writes its chunks into hidden part files in the save
// folder and renames them to safe, unique names; resumes a transfer that broke off when the
// peer comes back, also after either application restarted (accepted transfers are kept in a
// journal until they end). Everything runs on the event loop; the transfer records it hands
// out are shared and changed in place.
class FileTransferService : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kChunkBytes = 1'048'576;
    static inline const QString &kSaveDirSetting = settings::kDownloadPath;

    // Per target, in the order of the given ids: whether every file was sent.
    using SendResults = QList<std::pair<QString, bool>>;

    FileTransferService(ConnectionService &connections, LocalDbService &store,
                        platform::PlatformPaths &paths, FileTransferDurations durations = {});
    ~FileTransferService() override;

    // Brings back the unfinished transfers of earlier runs (as reconnecting; records and part
    // files untouched for a week are deleted instead), then subscribes to the peers' messages
    // and to the connected-peers list; once.
    void init();

    // Offers the files (localPath set) to the peer and sends them if accepted. True when every
    // file was sent; false when the peer was not connected, refused, did not answer in time,
    // went away (the transfer then waits to be resumed) or a file failed. The given records
    // become the session's files and are updated in place.
    QCoro::Task<bool> sendFiles(QString peerId, QList<TransferFilePtr> files);
    // The same files to several peers at once, each with its own transfer and copies.
    QCoro::Task<SendResults> sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files);
    // The same, under transfer ids the caller made (newTransferId(), one per peer in the same
    // order), so that it can withdraw the offers while they wait for an answer.
    QCoro::Task<bool> sendFiles(QString peerId, QList<TransferFilePtr> files, QString transferId);
    QCoro::Task<SendResults> sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files,
                                             QStringList transferIds);
    static QString newTransferId();
    // Withdraws an offer that is still waiting for the receiver's answer: the receiver is told
    // with FILE_TRANSFER_ERROR and the send ends as not sent. False when the transfer is not
    // waiting for an answer (unknown, answered or already running).
    bool cancelOffer(const QString &transferId);
    // Cancels a transfer on either side while it waits for an answer or runs (also while it
    // waits to resume): the peer is told with FILE_TRANSFER_ERROR, part files and the record
    // go, and it ends as cancelled. An offer not yet answered here is refused. False when
    // there is nothing left to cancel.
    QCoro::Task<bool> cancelTransfer(QString transferId);

    // How offers are answered, per sending device; asked anew for every offer. Unset: the user
    // is asked about every one.
    std::function<ReceiveMode(const QString &peerId)> receivePolicy;

    QCoro::Task<void> acceptIncoming(QString transferId);
    QCoro::Task<void> rejectIncoming(QString transferId);
    // Takes a transfer that is not running (waiting to resume, failed, refused or done) off the
    // list, with its part files and record. False when it is unknown or running.
    QCoro::Task<bool> removeTransfer(QString transferId);
    // Where received files go: the "download_path" setting, else the downloads folder, else
    // the documents folder. Looked up anew on every call.
    QString saveDir();

    TransferSessionPtr sessionById(const QString &transferId) const;
    // The transfers that ended in earlier runs (from the history, oldest first), then the
    // outgoing ones of this run in creation order, then the incoming ones in arrival order.
    QList<TransferSessionPtr> allSessions() const;

    // Every file sent or received completely, across restarts.
    transfer::TransferHistory &history() { return *m_history; }

    // Stops listening and closes the part files that are open (they stay on disk); no message
    // is sent. Waits that are still running end as if unanswered.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // Delivered from the event loop after the change, never from inside it.
    void sessions(const QList<tarvex::TransferSessionPtr> &all);
    // An offer that waits for the user's answer.
    void incomingRequests(const tarvex::TransferSessionPtr &session);
    // An offer the receive policy answered without asking.
    void incomingAutoAnswered(const tarvex::TransferSessionPtr &session, bool accepted);
    void onIncomingCompleted(const tarvex::TransferSessionPtr &session);

private:
    void emitSessions();
    void onOffer(const TransferSessionPtr &session);
    void noteFinished(const TransferSessionPtr &session, const TransferFilePtr &file);

    ConnectionService &m_connections;
    std::unique_ptr<transfer::TransferJournal> m_journal;
    std::unique_ptr<transfer::TransferHistory> m_history;
    // Transfers of earlier runs, shown until removed from the list.
    QList<TransferSessionPtr> m_earlier;
    // Each direction owns its transfers; the service routes the peers' messages to them.
    std::unique_ptr<transfer::OutgoingTransfers> m_outgoing;
    std::unique_ptr<transfer::IncomingTransfers> m_incoming;
    QList<QMetaObject::Connection> m_listeners;
    bool m_initialized = false;
    bool m_disposed = false;
};

} // namespace tarvex
