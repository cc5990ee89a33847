#pragma once

#include "shared/models/network_models.h"
#include "shared/models/transfer_file.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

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

class QTimer;

namespace tarvex {

class ConnectionService;
class LocalDbService;
namespace platform {
class PlatformPaths;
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
// peer comes back. Everything runs on the event loop; the transfer records it hands out are
// shared and changed in place.
class FileTransferService : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kChunkBytes = 1'048'576;
    static inline const QString kSaveDirSetting = QStringLiteral("download_path");

    // Per target, in the order of the given ids: whether every file was sent.
    using SendResults = QList<std::pair<QString, bool>>;

    FileTransferService(ConnectionService &connections, LocalDbService &store,
                        platform::PlatformPaths &paths, FileTransferDurations durations = {});
    ~FileTransferService() override;

    // Subscribes to the peers' messages and to the connected-peers list; once.
    void init();

    // Offers the files (localPath set) to the peer and sends them if accepted. True when every
    // file was sent; false when the peer was not connected, refused, did not answer in time,
    // went away (the transfer then waits to be resumed) or a file failed. The given records
    // become the session's files and are updated in place.
    QCoro::Task<bool> sendFiles(QString peerId, QList<TransferFilePtr> files);
    // The same files to several peers at once, each with its own transfer and copies.
    QCoro::Task<SendResults> sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files);

    QCoro::Task<void> acceptIncoming(QString transferId);
    QCoro::Task<void> rejectIncoming(QString transferId);
    // Where received files go: the "download_path" setting, else the downloads folder, else
    // the documents folder. Looked up anew on every call.
    QString saveDir();

    TransferSessionPtr sessionById(const QString &transferId) const;
    // Outgoing transfers in creation order, then incoming ones in arrival order.
    QList<TransferSessionPtr> allSessions() const;

    // Stops listening and closes the part files that are open (they stay on disk); no message
    // is sent. Waits that are still running end as if unanswered.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // Delivered from the event loop after the change, never from inside it.
    void sessions(const QList<tarvex::TransferSessionPtr> &all);
    void incomingRequests(const tarvex::TransferSessionPtr &session);
    void onIncomingCompleted(const tarvex::TransferSessionPtr &session);

private:
    enum class SendOutcome { success, disconnected, failed };
    class PartFile;
    struct Outgoing;
    struct Incoming;
    using OutgoingPtr = std::shared_ptr<Outgoing>;
    using IncomingPtr = std::shared_ptr<Incoming>;
    using Offsets = std::map<QString, qint64>;

    void emitSessions();
    void onMessage(const PeerMessage &message);
    void onConnectedPeersChanged(const QStringList &deviceIds);

    // Sending
    QCoro::Task<bool> continueSending(QString transferId);
    QCoro::Task<SendOutcome> sendOneFile(OutgoingPtr outgoing, TransferFilePtr file);
    QCoro::Task<SendOutcome> failSending(OutgoingPtr outgoing, TransferFilePtr file, QString error);
    QCoro::Task<void> resumeSession(QString transferId);
    QCoro::Task<std::optional<Offsets>> askResumeOffsets(OutgoingPtr outgoing);
    void onAnswer(const QString &senderId, const Json &payload, bool accepted);
    void onResumeInfo(const QString &senderId, const Json &payload);

    // Receiving
    void onRequest(const QString &senderId, const Json &payload);
    void onChunk(const QString &senderId, const Json &payload);
    void onComplete(const QString &senderId, const Json &payload);
    void onTransferError(const QString &senderId, const Json &payload);
    void onResumeRequest(const QString &senderId, const Json &payload);
    QCoro::Task<void> answerResume(QString peerId, Json message);
    IncomingPtr incomingFrom(const QString &senderId, const Json &payload) const;
    static TransferFilePtr findFile(const TransferSession &session, const QString &fileId);
    void writeChunk(Incoming &incoming, TransferFile &file, qint64 offset, QByteArrayView bytes);
    PartFile *sinkFor(Incoming &incoming, TransferFile &file);
    void finalizeIncomingFile(Incoming &incoming, TransferFile &file);
    void abortIncomingFile(Incoming &incoming, TransferFile &file);
    void onIncomingStalled(const QString &transferId);

    ConnectionService &m_connections;
    LocalDbService &m_store;
    platform::PlatformPaths &m_paths;
    const FileTransferDurations m_durations;

    std::map<QString, OutgoingPtr> m_outgoing;
    QStringList m_outgoingOrder;
    std::map<QString, IncomingPtr> m_incoming;
    QStringList m_incomingOrder;
    std::map<QString, std::shared_ptr<OneShot<bool>>> m_acceptWaiters;
    std::map<QString, std::shared_ptr<OneShot<std::optional<Offsets>>>> m_resumeWaiters;
    // Per peer, how many times the connected list has named it: a change while a file is sent
    // means its connection may have been replaced.
    std::map<QString, quint64> m_listings;
    QList<QMetaObject::Connection> m_listeners;
    bool m_initialized = false;
    bool m_disposed = false;

    // Reused for every chunk: the read side's file bytes and the receive side's decoded data.
    QByteArray m_readBuffer;
    QByteArray m_decodeBuffer;
};

// Public for the tests: the name under which a file is saved in folder when name is taken
// ("photo.jpg" → "photo(1).jpg", "backup.tar.gz" → "backup.tar(1).gz", "README" → "README(1)").
// Nothing when name and its first kMaxNameCandidates numbered forms are all taken.
inline constexpr int kMaxNameCandidates = 10000;
std::optional<QString> uniqueName(const QString &folder, const QString &name);

} // namespace tarvex
