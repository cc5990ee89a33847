#include "incoming_transfers.h"

#include "platform/platform_paths.h"
#include "save_folder_paths.h"
#include "shared/services/connection_service.h"
#include "shared/services/local_db_service.h"
#include "transfer_files.h"
#include "transfer_journal.h"
#include "transfer_log.h"
#include "util/base64.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <utility>

namespace tarvex::transfer {

// A received transfer. A chunk is checked and taken when it arrives, and written on the file
// worker, in order; a file's completion waits until its last write is done, so the steps of a
// file apply in the order their messages arrived and the progress shown is what is on disk.
struct IncomingTransfers::Incoming
{
    TransferSessionPtr session;
    QString peerId;
    // The save folder when the transfer was accepted: its files are placed and saved there
    // even when the setting changes meanwhile.
    QString saveRoot;
    std::function<void(const QString &transferId)> onStalled;
    // Per file, the end of the chunks taken (the offset the next one must have); the writes of
    // some may still be running.
    Offsets receivedBytes;
    std::map<QString, std::shared_ptr<PartFile>> openSinks;
    // Per file, writes asked for and not yet done, whichever part file they went to; and the
    // files whose completion came before them.
    std::map<QString, int> writing;
    std::set<QString> completionWaiting;
    std::map<QString, QString> partPaths;
    std::unique_ptr<QTimer> stallTimer;
    // How many files have ended (saved or failed) and failed, and while the transfer runs its
    // files by id: a chunk or a completion costs the same however many files it has. The index
    // goes when every file has ended, so a finished transfer holds no more than its list.
    qsizetype endedFiles = 0;
    qsizetype failedFiles = 0;
    std::unordered_map<QString, TransferFilePtr> filesById;

    void countFiles()
    {
        endedFiles = failedFiles = 0;
        for (const TransferFilePtr &file : std::as_const(session->files))
            count(file->status, 1);
    }
    TransferFilePtr file(const QString &fileId)
    {
        if (allEnded()) {
            // Rare once it has ended (a sender asking again where it stands): a plain search.
            for (const TransferFilePtr &each : std::as_const(session->files))
                if (each->fileId == fileId)
                    return each;
            return nullptr;
        }
        if (filesById.empty())
            for (const TransferFilePtr &each : std::as_const(session->files))
                filesById.emplace(each->fileId, each); // the first of a repeated id, as before
        const auto it = filesById.find(fileId);
        return it == filesById.end() ? nullptr : it->second;
    }
    // Every change of a file's status goes through here, so that the totals stay exact.
    void setStatus(TransferFile &file, TransferStatus status)
    {
        count(file.status, -1);
        file.status = status;
        count(status, 1);
        if (allEnded())
            filesById = {};
    }
    bool allEnded() const { return endedFiles == session->files.size(); }

private:
    void count(TransferStatus status, int by)
    {
        if (status == TransferStatus::completed || status == TransferStatus::error)
            endedFiles += by;
        if (status == TransferStatus::error)
            failedFiles += by;
    }

public:

    // One timer per transfer, restarted by every written chunk.
    void resetStallTimer(std::chrono::milliseconds limit)
    {
        if (!stallTimer) {
            stallTimer = deadlineTimer(limit);
            QObject::connect(stallTimer.get(), &QTimer::timeout,
                             [callback = onStalled, id = session->transferId] { callback(id); });
        }
        stallTimer->start(limit);
    }
    void cancelStallTimer()
    {
        if (stallTimer)
            stallTimer->stop();
    }
    void closeOpenSinks()
    {
        // One with writes still running is closed by the last of them.
        for (auto &[fileId, sink] : openSinks)
            if (!writing.count(fileId))
                if (Status closed = sink->close(); !closed)
                    logFailure("一時ファイルシンクのクローズに失敗しました: ", closed.error());
        openSinks.clear();
    }
    void discardAllPartFiles()
    {
        closeOpenSinks();
        for (const auto &[fileId, path] : partPaths)
            if (const std::optional<QString> failed = removeIfPresent(path))
                logFailure("一時ファイル(.part)の削除に失敗しました: ", *failed);
        partPaths.clear();
        receivedBytes.clear();
        completionWaiting.clear();
    }
};

IncomingTransfers::IncomingTransfers(ConnectionService &connections, LocalDbService &store,
                                     platform::PlatformPaths &paths, TransferJournal &journal,
                                     FileTransferDurations durations,
                                     std::function<bool(const QString &transferId)> isOutgoingId)
    : m_connections(connections), m_store(store), m_paths(paths), m_journal(journal),
      m_durations(durations),
      m_isOutgoingId(std::move(isOutgoingId))
{
}

// A coroutine waiting on a send may still hold an Incoming, whose timer would otherwise run on
// after this object is gone.
IncomingTransfers::~IncomingTransfers()
{
    for (auto &[id, incoming] : m_incoming)
        incoming->cancelStallTimer();
}

TransferSessionPtr IncomingTransfers::session(const QString &transferId) const
{
    const auto it = m_incoming.find(transferId);
    return it != m_incoming.end() ? it->second->session : nullptr;
}

// at() relies on m_incomingOrder naming only ids that are in m_incoming, so an id has to be added
// to and removed from both.
QList<TransferSessionPtr> IncomingTransfers::sessions() const
{
    QList<TransferSessionPtr> all;
    for (const QString &id : m_incomingOrder)
        all << m_incoming.at(id)->session;
    return all;
}

void IncomingTransfers::dispose()
{
    // What was taken is written, and files whose completion waited for it are saved, first.
    m_files.finish();
    for (const QString &id : std::as_const(m_incomingOrder)) {
        Incoming &incoming = *m_incoming.at(id);
        incoming.cancelStallTimer();
        incoming.closeOpenSinks();
    }
}

// The configured folder comes first and is created if missing, then the platform's downloads
// folder, then the documents folder.
QString IncomingTransfers::saveDir()
{
    const QString configured = m_store.getSetting(FileTransferService::kSaveDirSetting, QString());
    if (!configured.isEmpty()) {
        QDir().mkpath(configured);
        return configured;
    }
    const QString downloads = m_paths.downloadsDir();
    if (!downloads.isEmpty())
        return downloads;
    logFailure("ダウンロードディレクトリの取得に失敗しました: ",
               QStringLiteral("the platform reports no downloads folder"));
    return m_paths.documentsDir();
}

// Finds the transfer a message speaks of, or null for a missing or non-string id, an unknown
// transfer, or a sender other than the one that offered it. The handlers drop the message without
// an answer in these cases, so one peer cannot steer another's transfer by naming its id.
IncomingTransfers::IncomingPtr IncomingTransfers::incomingFrom(const QString &senderId,
                                                               const Json &payload) const
{
    const auto idIt = payload.find("transferId");
    if (idIt == payload.end() || !idIt->is_string())
        return nullptr;
    const auto it = m_incoming.find(QString::fromStdString(idIt->get_ref<const std::string &>()));
    if (it == m_incoming.end() || it->second->peerId != senderId)
        return nullptr;
    return it->second;
}

void IncomingTransfers::onRequest(const QString &senderId, const Json &payload)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    const auto filesIt = payload.find("files");
    if (!transferId || filesIt == payload.end() || !filesIt->is_array())
        return;
    // An id already in use is not taken over, whoever offers it again.
    if (m_incoming.count(*transferId) || m_isOutgoingId(*transferId))
        return;
    QList<TransferFilePtr> files;
    qint64 total = 0;
    for (const Json &meta : *filesIt) {
        Result<TransferFile> file = TransferFile::fromMeta(meta);
        if (!file) {
            qCDebug(lcTransfer).noquote() << "request dropped:" << file.error();
            return;
        }
        if (__builtin_add_overflow(total, file.value().fileSize, &total)) {
            qCDebug(lcTransfer).noquote() << "request dropped: the sizes add up beyond 64 bits";
            return;
        }
        files << std::make_shared<TransferFile>(std::move(file.value()));
    }
    auto incoming = std::make_shared<Incoming>();
    incoming->session = std::make_shared<TransferSession>(*transferId, TransferDirection::receive,
                                                          std::move(files), senderId,
                                                          TransferStatus::pending);
    incoming->peerId = senderId;
    incoming->countFiles();
    QPointer<IncomingTransfers> self(this);
    incoming->onStalled = [self](const QString &id) {
        if (self)
            self->onIncomingStalled(id);
    };
    m_incoming[*transferId] = incoming;
    m_incomingOrder << *transferId;
    // The sender stops waiting for an answer after its answer wait; an offer still pending
    // well after that can never start, and holds its file list for nothing.
    QTimer::singleShot(m_durations.pendingLimit, Qt::PreciseTimer, this, [this, id = *transferId, offer = std::weak_ptr(incoming)] {
        const auto it = m_incoming.find(id);
        if (it == m_incoming.end() || it->second != offer.lock()
            || it->second->session->status != TransferStatus::pending)
            return;
        m_incoming.erase(it);
        m_incomingOrder.removeAll(id);
        Q_EMIT changed();
    });
    Q_EMIT requested(incoming->session);
    Q_EMIT changed();
}

QCoro::Task<void> IncomingTransfers::acceptIncoming(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return;
    QPointer<IncomingTransfers> self(this);
    const IncomingPtr incoming = it->second;
    if (incoming->session->status != TransferStatus::pending)
        co_return;
    // Changed before anything waits, so a second accept during the send finds the transfer no
    // longer pending and returns. Save folder, record and stall timer are in place before the
    // sender is told, because chunks may arrive while the send is still being awaited.
    incoming->session->status = TransferStatus::transferring;
    incoming->saveRoot = saveDir();
    keepRecord(*incoming);
    incoming->resetStallTimer(m_durations.stallLimit);
    co_await m_connections.sendTo(incoming->peerId, acceptMessage(transferId));
    if (self)
        Q_EMIT changed();
}

QCoro::Task<void> IncomingTransfers::rejectIncoming(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return;
    QPointer<IncomingTransfers> self(this);
    const IncomingPtr incoming = it->second;
    incoming->cancelStallTimer();
    incoming->session->status = TransferStatus::rejected;
    co_await m_connections.sendTo(incoming->peerId, rejectMessage(transferId));
    if (!self)
        co_return;
    // Done after the send, so chunks written while the message was on its way go as well: onChunk
    // turns away pending transfers, not rejected ones.
    incoming->discardAllPartFiles();
    dropRecord(*incoming);
    // Looked up again because the transfer may have been removed, and its id offered anew, during
    // the wait; only the one rejected here is erased.
    if (const auto still = m_incoming.find(transferId);
        still != m_incoming.end() && still->second == incoming) {
        m_incoming.erase(still);
        m_incomingOrder.removeAll(transferId);
    }
    Q_EMIT changed();
}

void IncomingTransfers::onChunk(const QString &senderId, Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    // Chunks still on their way when it was cancelled would make part files anew.
    if (!incoming || incoming->session->status == TransferStatus::pending
        || incoming->session->ending == TransferEnding::cancelled)
        return;
    const auto fileId = payload.find("fileId");
    const auto offset = payload.find("offset");
    const auto data = payload.find(kChunkData);
    if (fileId == payload.end() || !fileId->is_string() || offset == payload.end()
        || !offset->is_number_integer() || data == payload.end() || !(data->is_string() || data->is_binary()))
        return;
    const TransferFilePtr file = incoming->file(QString::fromStdString(fileId->get_ref<const std::string &>()));
    // A saved file is never opened again: bytes re-sent for it (a sender that restarted before
    // it knew) would become a second copy.
    if (!file || file->status == TransferStatus::completed)
        return;
    // Large chunks come already decoded by the connection's worker, and are taken as they are;
    // small ones as text.
    FileWorker::Bytes bytes;
    if (data->is_binary()) {
        bytes = std::move(static_cast<FileWorker::Bytes &>(data->get_binary()));
    } else {
        const std::string &text = data->get_ref<const std::string &>();
        if (!base64::decodeStrictInto(QByteArrayView(text.data(), qsizetype(text.size())), bytes))
            return;
    }
    writeChunk(incoming, *file, offset->get<qint64>(), std::move(bytes));
}

void IncomingTransfers::writeChunk(const IncomingPtr &incoming, TransferFile &file, qint64 offset,
                                   FileWorker::Bytes bytes)
{
    const auto known = incoming->receivedBytes.find(file.fileId);
    const qint64 expected = known == incoming->receivedBytes.end() ? 0 : known->second;
    if (offset != expected)
        return; // a duplicate, or one after a gap: the file waits for the expected offset
    const qint64 size = qint64(bytes.size());
    const qint64 newEnd = expected + size;
    if (newEnd > file.fileSize) {
        abortIncomingFile(*incoming, file);
        return;
    }
    const std::shared_ptr<PartFile> sink = sinkFor(*incoming, file);
    if (!sink) {
        abortIncomingFile(*incoming, file);
        return;
    }
    incoming->receivedBytes[file.fileId] = newEnd;
    ++incoming->writing[file.fileId];
    incoming->setStatus(file, TransferStatus::transferring);
    incoming->resetStallTimer(m_durations.stallLimit);
    const QString &peerId = incoming->peerId;
    PeerWrites &pressure = m_peerWrites[peerId];
    pressure.queued += size;
    if (pressure.queued > kMaxQueuedWrites && !pressure.readingHold)
        pressure.readingHold = m_connections.holdReading(peerId);
    m_files.write(sink, offset, std::move(bytes),
                  [this, weak = std::weak_ptr(incoming), fileId = file.fileId, peerId, sink, newEnd,
                   size](const Status &written) {
                      easePressure(peerId, size);
                      if (const IncomingPtr still = weak.lock())
                          onWritten(still, fileId, sink, newEnd, written);
                  });
}

void IncomingTransfers::easePressure(const QString &peerId, qint64 bytes)
{
    const auto it = m_peerWrites.find(peerId);
    if (it == m_peerWrites.end())
        return;
    it->second.queued -= bytes;
    if (it->second.queued <= 0)
        m_peerWrites.erase(it);
    else if (it->second.queued <= kMaxQueuedWrites / 2)
        it->second.readingHold.reset();
}

void IncomingTransfers::onWritten(const IncomingPtr &incoming, const QString &fileId,
                                  const std::shared_ptr<PartFile> &sink, qint64 end, const Status &written)
{
    const auto count = incoming->writing.find(fileId);
    const bool lastWrite = count != incoming->writing.end() && --count->second == 0;
    if (lastWrite)
        incoming->writing.erase(count);
    const TransferFilePtr file = incoming->file(fileId);
    // Written to a part file given up or closed meanwhile (a failure, a cancel, a stall): what
    // it reports is no news of the file that is there now.
    const auto open = incoming->openSinks.find(fileId);
    const bool current = file && open != incoming->openSinks.end() && open->second == sink;
    if (current && !written) {
        qCDebug(lcTransfer).noquote() << "part file write failed:" << written.error();
        abortIncomingFile(*incoming, *file);
    } else if (current && file->status != TransferStatus::completed) {
        file->progress = file->fileSize == 0 ? 1.0 : double(end) / double(file->fileSize);
        Q_EMIT changed();
    }
    if (lastWrite && file && incoming->completionWaiting.erase(fileId))
        completeFile(incoming, file);
}

std::shared_ptr<PartFile> IncomingTransfers::sinkFor(Incoming &incoming, TransferFile &file)
{
    if (const auto open = incoming.openSinks.find(file.fileId); open != incoming.openSinks.end())
        return open->second;
    QString error;
    if (const auto known = incoming.partPaths.find(file.fileId); known != incoming.partPaths.end()) {
        std::unique_ptr<PartFile> sink = PartFile::open(known->second, PartFile::Mode::reopen, &error);
        if (!sink) {
            qCDebug(lcTransfer).noquote() << "cannot reopen part file:" << error;
            return nullptr;
        }
        return incoming.openSinks[file.fileId] = std::move(sink);
    }
    if (incoming.saveRoot.isEmpty())
        incoming.saveRoot = saveDir();
    const Result<QString> partPath =
        placeWithin(incoming.saveRoot, relativeFolderOf(file),
                    partFileName(incoming.session->transferId, file.fileId));
    if (!partPath) {
        qCDebug(lcTransfer).noquote() << partPath.error();
        return nullptr;
    }
    m_journal.notePartFolder(folderOf(partPath.value()));
    std::unique_ptr<PartFile> sink =
        PartFile::open(partPath.value(), PartFile::Mode::create, &error);
    if (!sink) {
        qCDebug(lcTransfer).noquote() << "cannot open part file:" << error;
        return nullptr;
    }
    incoming.partPaths[file.fileId] = partPath.value();
    return incoming.openSinks[file.fileId] = std::move(sink);
}

void IncomingTransfers::onComplete(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    if (!incoming || incoming->session->status == TransferStatus::pending
        || incoming->session->ending == TransferEnding::cancelled)
        return;
    const std::optional<QString> fileId = jsonString(payload, "fileId");
    const TransferFilePtr file = fileId ? incoming->file(*fileId) : nullptr;
    if (!file || file->status == TransferStatus::completed)
        return; // a repeated completion changes nothing
    if (incoming->writing.count(*fileId)) {
        incoming->completionWaiting.insert(*fileId); // saved once its last chunk is on disk
        return;
    }
    completeFile(incoming, file);
}

void IncomingTransfers::completeFile(const IncomingPtr &incoming, const TransferFilePtr &file)
{
    if (incoming->session->ending == TransferEnding::cancelled || file->status == TransferStatus::completed)
        return;
    finalizeIncomingFile(*incoming, *file);
    if (file->status == TransferStatus::completed)
        Q_EMIT fileFinished(incoming->session, file);
    TransferSession &session = *incoming->session;
    const bool anyError = incoming->failedFiles > 0;
    if (incoming->allEnded()) {
        incoming->cancelStallTimer();
        dropRecord(*incoming);
        session.status = anyError ? TransferStatus::error : TransferStatus::completed;
        if (!anyError)
            Q_EMIT completed(incoming->session);
    } else {
        incoming->resetStallTimer(m_durations.stallLimit);
    }
    Q_EMIT changed();
}

void IncomingTransfers::finalizeIncomingFile(Incoming &incoming, TransferFile &file)
{
    const QString &id = file.fileId;
    // A file announced empty gets no chunk, so its (empty) part file is made here; a part file
    // whose writer a stall closed is opened again, since the sender only reports a file
    // complete after its last chunk.
    if (!incoming.openSinks.count(id) && (incoming.partPaths.count(id) || file.fileSize == 0))
        sinkFor(incoming, file);
    const auto pathIt = incoming.partPaths.find(id);
    const auto sinkIt = incoming.openSinks.find(id);
    const std::optional<QString> partPath =
        pathIt == incoming.partPaths.end() ? std::nullopt : std::optional(pathIt->second);
    std::shared_ptr<PartFile> sink =
        sinkIt == incoming.openSinks.end() ? nullptr : std::move(sinkIt->second);
    const auto receivedIt = incoming.receivedBytes.find(id);
    const qint64 received = receivedIt == incoming.receivedBytes.end() ? 0 : receivedIt->second;
    incoming.partPaths.erase(id);
    incoming.openSinks.erase(id);
    incoming.receivedBytes.erase(id);
    if (!partPath || !sink) {
        incoming.setStatus(file, TransferStatus::error);
        return;
    }
    const auto fail = [&](const QString &error) {
        qCDebug(lcTransfer).noquote() << "cannot save" << file.fileName << ":" << error;
        incoming.setStatus(file, TransferStatus::error);
        if (const std::optional<QString> failed = removeIfPresent(*partPath))
            logFailure("受信確定失敗時の一時ファイル削除に失敗しました: ", *failed);
    };
    for (const Status &closed : {sink->flush(), sink->close()})
        if (!closed)
            return fail(closed.error());
    // Chunks lost with a dropped connection leave a gap that every later chunk waits behind;
    // such a file is not saved as if it were whole.
    if (received != file.fileSize)
        return fail(QStringLiteral("%1 of %2 bytes received").arg(received).arg(file.fileSize));
    // The completion is noted before the rename: killed in between, the next start finds the
    // part file and the name it was to get, and finishes the move (see restore).
    const QString &transferId = incoming.session->transferId;
    bool noted = false;
    const Result<QString> target =
        moveIntoPlace(incoming.saveRoot, *partPath, file.fileName, [&](const QString &chosen) {
            file.localPath = chosen;
            m_journal.noteCompleted(TransferDirection::receive, transferId, file);
            noted = true;
        });
    if (!target) {
        file.localPath.reset();
        if (noted)
            m_journal.noteFailed(TransferDirection::receive, transferId, id);
        return fail(target.error());
    }
    file.localPath = target.value();
    incoming.setStatus(file, TransferStatus::completed);
    file.progress = 1.0;
}

void IncomingTransfers::abortIncomingFile(Incoming &incoming, TransferFile &file)
{
    const QString &id = file.fileId;
    const auto sinkIt = incoming.openSinks.find(id);
    std::shared_ptr<PartFile> sink =
        sinkIt == incoming.openSinks.end() ? nullptr : std::move(sinkIt->second);
    const auto pathIt = incoming.partPaths.find(id);
    const std::optional<QString> partPath =
        pathIt == incoming.partPaths.end() ? std::nullopt : std::optional(pathIt->second);
    incoming.openSinks.erase(id);
    incoming.partPaths.erase(id);
    incoming.receivedBytes.erase(id);
    // One with writes still running is closed by the last of them.
    if (sink && !incoming.writing.count(id))
        if (Status closed = sink->close(); !closed)
            logFailure("受信中断時のファイルシンクのクローズに失敗しました: ", closed.error());
    if (partPath)
        if (const std::optional<QString> failed = removeIfPresent(*partPath))
            logFailure("受信中断時の一時ファイルの削除に失敗しました: ", *failed);
    incoming.setStatus(file, TransferStatus::error);
    Q_EMIT changed();
}

void IncomingTransfers::onIncomingStalled(const QString &transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        return;
    Incoming &incoming = *it->second;
    bool marked = false;
    for (const TransferFilePtr &file : std::as_const(incoming.session->files)) {
        if (file->status != TransferStatus::completed && file->status != TransferStatus::error) {
            incoming.setStatus(*file, TransferStatus::error);
            marked = true;
        }
    }
    if (!marked)
        return;
    incoming.closeOpenSinks();
    incoming.session->status = TransferStatus::error;
    Q_EMIT changed();
}

void IncomingTransfers::onTransferError(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    if (!incoming || incoming->session->status == TransferStatus::completed)
        return;
    incoming->cancelStallTimer();
    incoming->session->status = TransferStatus::error;
    if (isCancellation(payload))
        incoming->session->ending = TransferEnding::cancelled;
    // The sender has given up: nothing will complete the files still open.
    for (const TransferFilePtr &file : std::as_const(incoming->session->files))
        if (file->status != TransferStatus::completed)
            incoming->setStatus(*file, TransferStatus::error);
    incoming->discardAllPartFiles();
    dropRecord(*incoming);
    Q_EMIT changed();
}

void IncomingTransfers::onResumeRequest(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    const auto fileIds = payload.find("fileIds");
    if (!incoming || fileIds == payload.end() || !fileIds->is_array())
        return;
    // Cancelled here while the sender was away: it learns so now instead of resuming.
    if (incoming->session->ending == TransferEnding::cancelled) {
        launch(answerResume(incoming->peerId, cancelledMessage(incoming->session->transferId)));
        return;
    }
    // A saved file answers its full size, so the sender sends nothing of it again. Each id once,
    // in linear time however many a peer names.
    Json offsets = Json::object();
    auto &members = offsets.get_ref<Json::object_t &>();
    std::unordered_set<std::string> answered;
    for (const Json &id : *fileIds) {
        if (!id.is_string())
            return;
        const std::string &key = id.get_ref<const std::string &>();
        if (!answered.insert(key).second)
            continue;
        const QString fileId = QString::fromStdString(key);
        const TransferFilePtr file = incoming->file(fileId);
        const auto known = incoming->receivedBytes.find(fileId);
        const qint64 offset = file && file->status == TransferStatus::completed ? file->fileSize
                            : known == incoming->receivedBytes.end()           ? qint64(0)
                                                                               : known->second;
        members.emplace_back(key, offset);
    }
    incoming->resetStallTimer(m_durations.stallLimit);
    if (incoming->session->status == TransferStatus::reconnecting) {
        incoming->session->status = TransferStatus::transferring;
        Q_EMIT changed();
    }
    launch(answerResume(incoming->peerId,
                        resumeInfoMessage(incoming->session->transferId, std::move(offsets))));
}

// Takes its arguments by value, since the coroutine may go on after onResumeRequest has returned.
// It uses nothing of this object after the wait.
QCoro::Task<void> IncomingTransfers::answerResume(QString peerId, Json message)
{
    co_await m_connections.sendTo(peerId, std::move(message));
}

QCoro::Task<bool> IncomingTransfers::cancelTransfer(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return false;
    const IncomingPtr incoming = it->second;
    TransferSession &session = *incoming->session;
    if (session.status == TransferStatus::pending) {
        co_await rejectIncoming(transferId);
        co_return true;
    }
    if (session.status != TransferStatus::transferring && session.status != TransferStatus::reconnecting)
        co_return false;
    incoming->cancelStallTimer();
    session.status = TransferStatus::error;
    session.ending = TransferEnding::cancelled;
    for (const TransferFilePtr &file : std::as_const(session.files))
        if (file->status != TransferStatus::completed)
            incoming->setStatus(*file, TransferStatus::error);
    incoming->discardAllPartFiles();
    dropRecord(*incoming);
    Q_EMIT changed();
    // A sender that is away hears it when it asks to resume.
    if (m_connections.isConnected(incoming->peerId))
        co_await m_connections.sendTo(incoming->peerId, cancelledMessage(transferId));
    co_return true;
}

// saveRoot has to be set by now: restore passes over a record without one.
void IncomingTransfers::keepRecord(const Incoming &incoming)
{
    TransferRecord record;
    record.session = incoming.session;
    record.saveRoot = incoming.saveRoot;
    m_journal.save(record);
}

void IncomingTransfers::dropRecord(const Incoming &incoming)
{
    m_journal.remove(TransferDirection::receive, incoming.session->transferId);
}

// Clears a transfer from the list, the disk and the journal; false when the id is unknown or the
// transfer is still pending or transferring. Saved files stay, since only part files are
// discarded. Whatever touches this object happens before the wait ends, so no guarded pointer is
// needed.
QCoro::Task<bool> IncomingTransfers::removeTransfer(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return false;
    const IncomingPtr incoming = it->second;
    const TransferStatus status = incoming->session->status;
    if (status == TransferStatus::pending || status == TransferStatus::transferring)
        co_return false;
    incoming->cancelStallTimer();
    incoming->discardAllPartFiles();
    dropRecord(*incoming);
    m_incoming.erase(it);
    m_incomingOrder.removeAll(transferId);
    Q_EMIT changed();
    // A sender waiting to resume would otherwise ask again each time it sees this device.
    if ((status == TransferStatus::reconnecting || status == TransferStatus::error)
        && m_connections.isConnected(incoming->peerId))
        co_await m_connections.sendTo(incoming->peerId, sendFailedMessage(transferId));
    co_return true;
}

void IncomingTransfers::restore(const QList<TransferRecord> &records)
{
    for (const TransferRecord &record : records) {
        const TransferSessionPtr &session = record.session;
        if (session->direction != TransferDirection::receive
            || m_incoming.count(session->transferId) || record.saveRoot.isEmpty())
            continue;
        auto incoming = std::make_shared<Incoming>();
        incoming->session = session;
        incoming->peerId = session->peerId;
        incoming->saveRoot = record.saveRoot;
        QPointer<IncomingTransfers> self(this);
        incoming->onStalled = [self](const QString &id) {
            if (self)
                self->onIncomingStalled(id);
        };
        const QString realRoot = realPath(record.saveRoot);
        bool unfinished = false;
        for (const TransferFilePtr &file : std::as_const(session->files)) {
            if (file->status == TransferStatus::completed) {
                file->progress = 1.0;
                finishInterruptedMove(record, *file, realRoot);
                continue;
            }
            unfinished = true;
            file->status = TransferStatus::reconnecting;
            file->progress = 0.0;
            // Only a part file inside the save folder (a folder since replaced by a link is not
            // followed out of it).
            const QString part = record.partPath(*file);
            const QFileInfo info(part);
            if (realRoot.isEmpty() || !info.isFile()
                || !assertWithinRoot(realRoot, realPath(info.absolutePath())))
                continue;
            // A part file longer than its file cannot be a prefix of it: the file starts over.
            if (info.size() > file->fileSize) {
                if (const std::optional<QString> failed = removeIfPresent(part))
                    logFailure("一時ファイル(.part)の削除に失敗しました: ", *failed);
                continue;
            }
            incoming->partPaths[file->fileId] = part;
            incoming->receivedBytes[file->fileId] = info.size();
            file->progress = file->fileSize == 0 ? 1.0 : double(info.size()) / double(file->fileSize);
        }
        if (!unfinished) {
            dropRecord(*incoming);
            continue;
        }
        // The record is not written again here: its age counts from the transfer's last news.
        incoming->countFiles();
        session->status = TransferStatus::reconnecting;
        m_incoming[session->transferId] = incoming;
        m_incomingOrder << session->transferId;
    }
    removeStaleOrphanParts(records);
    Q_EMIT changed();
}

// A file noted complete whose part file is still there and whose saved file is not: the last
// run ended between the note and the rename. The rename is done now.
void IncomingTransfers::finishInterruptedMove(const TransferRecord &record, TransferFile &file,
                                              const QString &realRoot)
{
    const QString part = record.partPath(file);
    const QFileInfo info(part);
    // Conditions for the rename: a name was noted, nothing stands there yet, the part file has
    // exactly the announced size, and its real folder lies inside the save folder.
    if (!file.localPath || pathTaken(*file.localPath) || !info.isFile() || info.size() != file.fileSize
        || realRoot.isEmpty() || !assertWithinRoot(realRoot, realPath(info.absolutePath())))
        return;
    const QString &transferId = record.session->transferId;
    // Asks for the noted name rather than file.fileName, as the two can differ. If another name is
    // chosen this time, the journal is told before the rename, as in finalizeIncomingFile; the
    // name it already holds is not noted twice.
    const Result<QString> target =
        moveIntoPlace(record.saveRoot, part, QFileInfo(*file.localPath).fileName(), [&](const QString &chosen) {
            if (chosen == *file.localPath)
                return;
            file.localPath = chosen;
            m_journal.noteCompleted(TransferDirection::receive, transferId, file);
        });
    if (!target) {
        logFailure("受信したファイルを保存先に移動できませんでした: ", target.error());
        return;
    }
    file.localPath = target.value();
}

// Part files without a record (from a run that ended before writing one, or whose record was
// unreadable) have nobody to come back for them; after a week they go. Only the save folder and
// the folders part files were noted in are looked at, and only names of this application's shape
// are touched (a received file never gets such a name).
void IncomingTransfers::removeStaleOrphanParts(const QList<TransferRecord> &kept)
{
    // A dot, two runs of 36 hex digits or dashes (the length of a UUID) joined by an underscore,
    // then ".part". The wildcard used for listing is looser, so this test is what keeps other
    // hidden files from being removed.
    static const QRegularExpression partName(
        QStringLiteral("^\\.[0-9a-fA-F-]{36}_[0-9a-fA-F-]{36}\\.part$"));
    QSet<QString> known;
    for (const TransferRecord &record : kept)
        if (record.session->direction == TransferDirection::receive)
            for (const TransferFilePtr &file : std::as_const(record.session->files)) {
                // Under both names: folders are noted by their real paths.
                const QFileInfo part(record.partPath(*file));
                known.insert(part.absoluteFilePath());
                known.insert(part.canonicalFilePath());
            }
    QStringList folders = m_journal.partFolders();
    const QString top = QFileInfo(saveDir()).absoluteFilePath();
    if (!folders.contains(top))
        folders.prepend(top);
    QStringList stillHolding;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString &path : std::as_const(folders)) {
        // QDir::Hidden is needed because the names start with a dot. Subfolders are not entered,
        // so part files in one are found only if that folder is in the list itself.
        const QFileInfoList entries =
            QDir(path).entryInfoList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
        bool holding = false;
        for (const QFileInfo &entry : entries) {
            if (!partName.match(entry.fileName()).hasMatch())
                continue;
            // Kept when a record names the file or when it changed recently enough. A change time
            // in the future gives a negative age and counts as recent.
            if (known.contains(entry.absoluteFilePath())
                || entry.lastModified().msecsTo(now)
                       <= std::chrono::milliseconds(TransferJournal::kMaxAge).count()) {
                holding = true;
                continue;
            }
            qCInfo(lcTransfer).noquote()
                << QStringLiteral("7 日以上再開されなかった一時ファイルを削除しました: ")
                       + entry.absoluteFilePath();
            if (const std::optional<QString> failed = removeIfPresent(entry.absoluteFilePath()))
                logFailure("一時ファイル(.part)の削除に失敗しました: ", *failed);
        }
        if (holding)
            stillHolding << path;
    }
    // A folder is remembered while part files may still be made or left in it.
    for (const auto &[id, incoming] : m_incoming)
        for (const auto &[fileId, part] : incoming->partPaths)
            if (const QString folder = folderOf(part); !stillHolding.contains(folder))
                stillHolding << folder;
    // A folder in which the sweep kept nothing is missing from this list, unless a transfer in
    // m_incoming has a part file there.
    m_journal.keepPartFolders(stillHolding);
}

} // namespace tarvex::transfer
