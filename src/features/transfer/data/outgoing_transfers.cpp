#include "outgoing_transfers.h"

#include "shared/models/wire_types.h"
#include "shared/services/connection_service.h"
#include "transfer_files.h"
#include "transfer_journal.h"
#include "transfer_log.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvex::transfer {

namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Removes the waiter under id only if it is still this one (a newer wait may have replaced it).
template<typename Map, typename Waiter>
void forgetWaiter(Map &waiters, const QString &id, const Waiter &waiter)
{
    const auto it = waiters.find(id);
    if (it != waiters.end() && it->second == waiter)
        waiters.erase(it);
}

// Ends the wait under id, if any, unanswered; it is removed first, since completing resumes it.
template<typename Map>
void endWaiter(Map &waiters, const QString &id)
{
    const auto it = waiters.find(id);
    if (it == waiters.end())
        return;
    const auto waiter = it->second;
    waiters.erase(it);
    waiter->complete(std::nullopt);
}

} // namespace

struct OutgoingTransfers::Outgoing
{
    TransferSessionPtr session;
    QString peerId;
    Offsets resumeOffsets; // taken out as each file starts
    // Each source's modification time at the offer: a file changed since is not sent on.
    std::map<QString, qint64> sourceModified;
    bool abandoned = false; // the receiver gave the transfer up, or it was cancelled here
    // Cancelled here while the receiver was away: it is told when it comes back.
    bool cancelUntold = false;
    // Files whose completion was sent but is not yet known to have left this host: they are
    // noted complete on disk only then, so that a sender killed before resumes them too.
    std::vector<std::pair<TransferFilePtr, ConnectionService::SentMark>> unconfirmed;
};

OutgoingTransfers::OutgoingTransfers(ConnectionService &connections, TransferJournal &journal,
                                     FileTransferDurations durations)
    : m_connections(connections), m_journal(journal), m_durations(durations)
{
}

// Waits still running end with the object, so that no coroutine stays suspended on them.
OutgoingTransfers::~OutgoingTransfers()
{
    dispose();
}

TransferSessionPtr OutgoingTransfers::session(const QString &transferId) const
{
    const auto it = m_outgoing.find(transferId);
    return it != m_outgoing.end() ? it->second->session : nullptr;
}

QList<TransferSessionPtr> OutgoingTransfers::sessions() const
{
    QList<TransferSessionPtr> all;
    for (const QString &id : m_outgoingOrder)
        all << m_outgoing.at(id)->session;
    return all;
}

void OutgoingTransfers::dispose()
{
    m_disposed = true;
    auto accepts = std::move(m_acceptWaiters);
    auto resumes = std::move(m_resumeWaiters);
    for (auto &[id, waiter] : accepts)
        waiter->complete(std::nullopt);
    for (auto &[id, waiter] : resumes)
        waiter->complete(std::nullopt);
}

QCoro::Task<bool> OutgoingTransfers::sendFiles(QString peerId, QList<TransferFilePtr> files,
                                               QString transferId)
{
    if (!m_connections.isConnected(peerId) || m_disposed || transferId.isEmpty()
        || m_outgoing.count(transferId) > 0)
        co_return false;
    QPointer<OutgoingTransfers> self(this);
    auto outgoing = std::make_shared<Outgoing>();
    outgoing->session = std::make_shared<TransferSession>(transferId, TransferDirection::send,
                                                          files, peerId, TransferStatus::pending);
    outgoing->peerId = peerId;
    for (const TransferFilePtr &file : std::as_const(files))
        if (file->localPath)
            if (const std::optional<qint64> modified = SourceFile::modifiedMsOf(*file->localPath))
                outgoing->sourceModified[file->fileId] = *modified;
    m_outgoing[transferId] = outgoing;
    m_outgoingOrder << transferId;
    Q_EMIT changed();

    co_await m_connections.sendTo(peerId, requestMessage(*outgoing->session));
    if (!self)
        co_return false;
    auto waiter = std::make_shared<OneShot<std::optional<bool>>>();
    m_acceptWaiters[transferId] = waiter;
    const std::unique_ptr<QTimer> deadline =
        expireAfter(waiter, m_durations.answerWait, std::optional<bool>());
    const std::optional<bool> answer = co_await waiter->wait();
    if (!self)
        co_return false;
    forgetWaiter(m_acceptWaiters, transferId, waiter);
    if (answer != true || m_disposed) {
        // The status stays what peers and records know; the ending tells the user why.
        outgoing->session->status = TransferStatus::rejected;
        if (!answer && outgoing->session->ending == TransferEnding::none)
            outgoing->session->ending = TransferEnding::unanswered;
        Q_EMIT changed();
        co_return false;
    }
    outgoing->session->status = TransferStatus::transferring;
    keepRecord(outgoing);
    Q_EMIT changed();
    const bool sent = co_await continueSending(transferId);
    co_return sent;
}

QCoro::Task<FileTransferService::SendResults>
OutgoingTransfers::sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files,
                                   QStringList transferIds)
{
    std::vector<QCoro::Task<bool>> running;
    for (qsizetype i = 0; i < peerIds.size(); ++i) {
        QList<TransferFilePtr> own;
        for (const TransferFilePtr &file : std::as_const(files))
            own << file->clone(newUuid());
        const QString transferId = i < transferIds.size() ? transferIds.at(i) : newUuid();
        running.push_back(sendFiles(peerIds.at(i), std::move(own), transferId)); // starts at once
    }
    FileTransferService::SendResults results;
    for (qsizetype i = 0; i < peerIds.size(); ++i) {
        const bool sent = co_await std::move(running[size_t(i)]);
        results << std::pair<QString, bool>(peerIds.at(i), sent);
    }
    co_return results;
}

QCoro::Task<bool> OutgoingTransfers::continueSending(QString transferId)
{
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return false;
    QPointer<OutgoingTransfers> self(this);
    const OutgoingPtr outgoing = it->second;
    const QList<TransferFilePtr> files = outgoing->session->files;
    std::optional<TransferStatus> stoppedAs;
    for (const TransferFilePtr &file : files) {
        if (file->status == TransferStatus::completed)
            continue;
        const SendOutcome outcome = co_await sendOneFile(outgoing, file);
        if (!self)
            co_return false;
        if (outcome == SendOutcome::disconnected) {
            stoppedAs = TransferStatus::reconnecting;
            break;
        }
        if (outcome == SendOutcome::failed) {
            stoppedAs = TransferStatus::error;
            break;
        }
    }
    // The transfer is over only once its last completions have left this host.
    while (!outgoing->unconfirmed.empty()) {
        if (!noteDelivered(*outgoing)) {
            stoppedAs = stoppedAs.value_or(TransferStatus::reconnecting);
            break;
        }
        if (outgoing->unconfirmed.empty())
            break;
        co_await sleepFor(kDeliveryPoll);
        if (!self)
            co_return false;
    }
    // A completion lost with a connection replaced meanwhile: that file is resumed.
    if (!stoppedAs && std::any_of(files.begin(), files.end(), [](const TransferFilePtr &file) {
            return file->status == TransferStatus::reconnecting;
        }))
        stoppedAs = TransferStatus::reconnecting;
    // Cancelled while its last completions were on their way: it stays cancelled.
    if (outgoing->abandoned)
        stoppedAs = TransferStatus::error;
    outgoing->session->status = stoppedAs.value_or(TransferStatus::completed);
    if (stoppedAs != TransferStatus::reconnecting)
        dropRecord(transferId);
    Q_EMIT changed();
    // The peer may already be back (its new connection was listed while this loop still ran):
    // no later listing would start the resume.
    if (stoppedAs == TransferStatus::reconnecting && m_connections.isConnected(outgoing->peerId))
        launch(resumeSession(transferId));
    co_return !stoppedAs.has_value();
}

QCoro::Task<OutgoingTransfers::SendOutcome>
OutgoingTransfers::sendOneFile(OutgoingPtr outgoing, TransferFilePtr file)
{
    if (!file->localPath)
        co_return SendOutcome::failed;
    QPointer<OutgoingTransfers> self(this);
    const QString transferId = outgoing->session->transferId;
    const QString peerId = outgoing->peerId;
    const auto source = std::make_shared<SourceFile>(*file->localPath);
    const std::optional<qint64> length = source->isOpen() ? source->length() : std::nullopt;
    if (!length) {
        const SendOutcome failed = co_await failSending(outgoing, file, source->error());
        co_return failed;
    }
    // Bytes of a changed file after those of the offered one would be saved as one file.
    const auto offered = outgoing->sourceModified.find(file->fileId);
    if (*length != file->fileSize
        || (offered != outgoing->sourceModified.end() && source->modifiedMs() != offered->second)) {
        const SendOutcome failed = co_await failSending(
            outgoing, file, QStringLiteral("the file changed after it was offered"));
        co_return failed;
    }
    qint64 offset = 0;
    if (const auto resume = outgoing->resumeOffsets.find(file->fileId);
        resume != outgoing->resumeOffsets.end()) {
        offset = resume->second;
        outgoing->resumeOffsets.erase(resume);
    }
    if (offset < 0 || offset > *length)
        offset = 0;
    file->status = TransferStatus::transferring;
    file->progress = *length == 0 ? 1.0 : double(offset) / double(*length);
    Q_EMIT changed();

    // Chunks carry no acknowledgement: when the peer's connection is replaced under a running
    // file, chunks sent on the old one may be lost, and the receiver then ignores every later
    // one. So a new connection of the peer makes the file ask where the receiver is first.
    quint64 listing = m_listings[peerId];
    std::shared_ptr<OneShot<FileWorker::Read>> ahead;
    qint64 aheadOffset = -1;
    const auto readFrom = [&](qint64 at) {
        aheadOffset = at;
        ahead = m_files.read(source, at, std::min(at + FileTransferService::kChunkBytes, *length) - at);
    };
    while (true) {
        while (offset < *length) {
            if (outgoing->abandoned) {
                file->status = TransferStatus::error;
                co_return SendOutcome::failed;
            }
            if (!m_connections.isConnected(peerId))
                co_return SendOutcome::disconnected;
            if (m_listings[peerId] != listing)
                break;
            const qint64 end = std::min(offset + FileTransferService::kChunkBytes, *length);
            // Read on the file worker, the next chunk while this one is sealed and sent.
            if (!ahead || aheadOffset != offset)
                readFrom(offset);
            FileWorker::Read chunk = co_await ahead->take();
            if (!self)
                co_return SendOutcome::disconnected;
            ahead.reset();
            if (chunk.error) {
                const SendOutcome failed = co_await failSending(outgoing, file, *chunk.error);
                co_return failed;
            }
            if (end < *length)
                readFrom(end);
            const bool sent = co_await m_connections.sendTo(
                peerId, chunkMessage(transferId, file->fileId, offset, std::move(chunk.bytes)));
            if (!self || !sent)
                co_return SendOutcome::disconnected;
            if (!outgoing->unconfirmed.empty())
                noteDelivered(*outgoing);
            file->progress = double(end) / double(*length);
            Q_EMIT changed();
            offset = end;
        }
        if (m_listings[peerId] == listing)
            break;
        listing = m_listings[peerId];
        std::optional<Offsets> offsets = co_await askResumeOffsets(outgoing);
        if (!self || !offsets)
            co_return SendOutcome::disconnected;
        const auto at = offsets->find(file->fileId);
        offset = at != offsets->end() && at->second >= 0 && at->second <= *length ? at->second : 0;
        offsets->erase(file->fileId);
        outgoing->resumeOffsets = std::move(*offsets); // for the files after this one
    }
    const std::optional<ConnectionService::SentMark> completed = co_await m_connections.sendMarked(
        peerId, transferFileMessage(wire::kFileTransferComplete, transferId, file->fileId));
    if (!self || !completed)
        co_return SendOutcome::disconnected;
    file->status = TransferStatus::completed;
    file->progress = 1.0;
    outgoing->unconfirmed.emplace_back(file, *completed);
    noteDelivered(*outgoing);
    Q_EMIT changed();
    co_return SendOutcome::success;
}

bool OutgoingTransfers::noteDelivered(Outgoing &outgoing)
{
    bool allKept = true;
    auto &waiting = outgoing.unconfirmed;
    auto it = waiting.begin();
    for (; it != waiting.end(); ++it) {
        const auto &[file, mark] = *it;
        const ConnectionService::Delivery delivery = ConnectionService::deliveryOf(mark);
        // The marks are in the order they were sent: those after one still on its way are on
        // its way too (or on a newer connection, noted at a later look). Stopping here keeps a
        // look as cheap as the marks that have left, however many small files wait behind.
        if (delivery == ConnectionService::Delivery::pending)
            break;
        if (delivery == ConnectionService::Delivery::leftHost) {
            if (!outgoing.abandoned && m_outgoing.count(outgoing.session->transferId))
                m_journal.noteCompleted(TransferDirection::send, outgoing.session->transferId, *file);
            Q_EMIT fileFinished(outgoing.session, file);
        } else {
            // Maybe never arrived: asked for again on resume (a saved file answers its size).
            file->status = TransferStatus::reconnecting;
            allKept = false;
        }
    }
    waiting.erase(waiting.begin(), it);
    return allKept;
}

QCoro::Task<OutgoingTransfers::SendOutcome>
OutgoingTransfers::failSending(OutgoingPtr outgoing, TransferFilePtr file, QString error)
{
    qCDebug(lcTransfer).noquote() << "cannot send" << file->fileName << ":" << error;
    file->status = TransferStatus::error;
    co_await m_connections.sendTo(outgoing->peerId, sendFailedMessage(outgoing->session->transferId));
    co_return SendOutcome::failed;
}

void OutgoingTransfers::onAnswer(const QString &senderId, const Json &payload, bool accepted)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    if (!transferId)
        return;
    const auto outgoing = m_outgoing.find(*transferId);
    const auto waiter = m_acceptWaiters.find(*transferId);
    if (outgoing == m_outgoing.end() || outgoing->second->peerId != senderId
        || waiter == m_acceptWaiters.end())
        return;
    const auto shot = waiter->second; // complete() resumes the send
    shot->complete(accepted);
}

bool OutgoingTransfers::cancelOffer(const QString &transferId)
{
    const auto outgoing = m_outgoing.find(transferId);
    const auto waiter = m_acceptWaiters.find(transferId);
    if (outgoing == m_outgoing.end() || waiter == m_acceptWaiters.end())
        return false;
    outgoing->second->session->ending = TransferEnding::cancelled;
    // The receiver drops the offer (and closes its question) on the failure message.
    launch(m_connections.sendTo(outgoing->second->peerId, sendFailedMessage(transferId)));
    const auto shot = waiter->second;
    m_acceptWaiters.erase(waiter);
    shot->complete(std::nullopt);
    return true;
}

// Every new connection of a peer restarts the resume of its waiting transfers, not only the
// first after it went away: when both devices dial at once, one of the two new connections is
// dropped again and a resume request sent on it is lost, while the peer stays connected. An
// answer to an earlier request then finds no waiter and is not used. Other devices coming and
// going change nothing here: a link that did not change lost no chunk.
void OutgoingTransfers::onPeerConnected(const QString &peerId)
{
    ++m_listings[peerId];
    const QStringList order = m_outgoingOrder; // resumes may add transfers meanwhile
    for (const QString &transferId : order) {
        const auto found = m_outgoing.find(transferId);
        if (found == m_outgoing.end())
            continue;
        Outgoing &outgoing = *found->second;
        if (outgoing.peerId == peerId && outgoing.cancelUntold) {
            outgoing.cancelUntold = false;
            launch(m_connections.sendTo(peerId, cancelledMessage(transferId)));
            continue;
        }
        if (outgoing.peerId == peerId && outgoing.session->status == TransferStatus::reconnecting)
            launch(resumeSession(transferId));
    }
}

QCoro::Task<void> OutgoingTransfers::resumeSession(QString transferId)
{
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return;
    QPointer<OutgoingTransfers> self(this);
    const OutgoingPtr outgoing = it->second;
    QStringList unfinished;
    for (const TransferFilePtr &file : std::as_const(outgoing->session->files))
        if (file->status != TransferStatus::completed)
            unfinished << file->fileId;
    if (unfinished.isEmpty()) {
        outgoing->session->status = TransferStatus::completed;
        dropRecord(transferId);
        Q_EMIT changed();
        co_return;
    }
    if (!m_connections.isConnected(outgoing->peerId) || m_disposed)
        co_return;
    const std::optional<Offsets> offsets = co_await askResumeOffsets(outgoing);
    if (!self || !offsets || m_disposed || outgoing->abandoned)
        co_return; // stays reconnecting; tried again when the peer is listed anew
    outgoing->resumeOffsets = *offsets;
    outgoing->session->status = TransferStatus::transferring;
    Q_EMIT changed();
    co_await continueSending(transferId);
}

// Sends "FILE_RESUME_REQUEST" for the files not completed here and waits for the offsets;
// nothing when it cannot be sent or no answer comes in time.
QCoro::Task<std::optional<Offsets>> OutgoingTransfers::askResumeOffsets(OutgoingPtr outgoing)
{
    QPointer<OutgoingTransfers> self(this);
    const QString transferId = outgoing->session->transferId;
    QStringList unfinished;
    for (const TransferFilePtr &file : std::as_const(outgoing->session->files))
        if (file->status != TransferStatus::completed)
            unfinished << file->fileId;
    auto waiter = std::make_shared<OneShot<std::optional<Offsets>>>();
    // A newer request supersedes an earlier one still waiting: that one ends now, unanswered,
    // instead of lingering until its deadline.
    endWaiter(m_resumeWaiters, transferId);
    m_resumeWaiters[transferId] = waiter;
    const bool sent =
        co_await m_connections.sendTo(outgoing->peerId, resumeRequestMessage(transferId, unfinished));
    if (!self)
        co_return std::nullopt;
    if (!sent) {
        forgetWaiter(m_resumeWaiters, transferId, waiter);
        co_return std::nullopt;
    }
    const std::unique_ptr<QTimer> deadline =
        expireAfter(waiter, m_durations.resumeWait, std::optional<Offsets>());
    std::optional<Offsets> offsets = co_await waiter->wait();
    if (self)
        forgetWaiter(m_resumeWaiters, transferId, waiter);
    co_return offsets;
}

void OutgoingTransfers::onResumeInfo(const QString &senderId, const Json &payload)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    if (!transferId)
        return;
    const auto outgoing = m_outgoing.find(*transferId);
    const auto waiter = m_resumeWaiters.find(*transferId);
    if (outgoing == m_outgoing.end() || outgoing->second->peerId != senderId
        || waiter == m_resumeWaiters.end() || waiter->second->isCompleted())
        return;
    std::optional<Offsets> offsets = resumeOffsetsOf(payload);
    if (!offsets)
        return;
    const auto shot = waiter->second;
    m_resumeWaiters.erase(waiter);
    shot->complete(std::move(offsets));
}

void OutgoingTransfers::onTransferError(const QString &senderId, const Json &payload)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    if (!transferId)
        return;
    const auto it = m_outgoing.find(*transferId);
    if (it == m_outgoing.end() || it->second->peerId != senderId)
        return;
    const OutgoingPtr outgoing = it->second;
    TransferSession &session = *outgoing->session;
    if (session.status != TransferStatus::transferring
        && session.status != TransferStatus::reconnecting)
        return;
    outgoing->abandoned = true;
    if (isCancellation(payload))
        session.ending = TransferEnding::cancelled;
    for (const TransferFilePtr &file : std::as_const(session.files))
        if (file->status != TransferStatus::completed)
            file->status = TransferStatus::error;
    session.status = TransferStatus::error;
    dropRecord(*transferId);
    endWaiter(m_resumeWaiters, *transferId);
    Q_EMIT changed();
}

QCoro::Task<bool> OutgoingTransfers::cancelTransfer(QString transferId)
{
    if (cancelOffer(transferId))
        co_return true;
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return false;
    const OutgoingPtr outgoing = it->second;
    TransferSession &session = *outgoing->session;
    if (session.status != TransferStatus::transferring && session.status != TransferStatus::reconnecting)
        co_return false;
    // The sending loop sees this before its next chunk and stops.
    outgoing->abandoned = true;
    session.ending = TransferEnding::cancelled;
    for (const TransferFilePtr &file : std::as_const(session.files))
        if (file->status != TransferStatus::completed)
            file->status = TransferStatus::error;
    session.status = TransferStatus::error;
    dropRecord(transferId);
    endWaiter(m_resumeWaiters, transferId);
    Q_EMIT changed();
    QPointer<OutgoingTransfers> self(this);
    bool told = false;
    if (m_connections.isConnected(outgoing->peerId))
        told = co_await m_connections.sendTo(outgoing->peerId, cancelledMessage(transferId));
    if (self && !told)
        outgoing->cancelUntold = true;
    co_return true;
}

void OutgoingTransfers::keepRecord(const OutgoingPtr &outgoing)
{
    const auto it = m_outgoing.find(outgoing->session->transferId);
    if (it == m_outgoing.end() || it->second != outgoing || outgoing->abandoned)
        return; // removed meanwhile: its record is gone for good
    TransferRecord record;
    record.session = outgoing->session;
    record.sourceModified = outgoing->sourceModified;
    m_journal.save(record);
}

void OutgoingTransfers::dropRecord(const QString &transferId)
{
    m_journal.remove(TransferDirection::send, transferId);
}

void OutgoingTransfers::restore(const QList<TransferRecord> &records)
{
    for (const TransferRecord &record : records) {
        const TransferSessionPtr &session = record.session;
        if (session->direction != TransferDirection::send || m_outgoing.count(session->transferId))
            continue;
        auto outgoing = std::make_shared<Outgoing>();
        outgoing->session = session;
        outgoing->peerId = session->peerId;
        outgoing->sourceModified = record.sourceModified;
        for (const TransferFilePtr &file : std::as_const(session->files)) {
            if (file->status == TransferStatus::completed) {
                file->progress = 1.0;
            } else {
                file->status = TransferStatus::reconnecting;
                file->progress = 0.0;
            }
        }
        session->status = TransferStatus::reconnecting;
        m_outgoing[session->transferId] = outgoing;
        m_outgoingOrder << session->transferId;
        // A peer already connected is listed no more; the resume starts now.
        if (m_connections.isConnected(outgoing->peerId))
            launch(resumeSession(session->transferId));
    }
    Q_EMIT changed();
}

QCoro::Task<bool> OutgoingTransfers::removeTransfer(QString transferId)
{
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return false;
    const OutgoingPtr outgoing = it->second;
    const TransferStatus status = outgoing->session->status;
    if (status == TransferStatus::pending || status == TransferStatus::transferring)
        co_return false;
    outgoing->abandoned = true;
    m_outgoing.erase(it);
    m_outgoingOrder.removeAll(transferId);
    dropRecord(transferId);
    Q_EMIT changed();
    // A receiver keeping part files for it can let them go.
    if (status == TransferStatus::reconnecting && m_connections.isConnected(outgoing->peerId))
        co_await m_connections.sendTo(outgoing->peerId, sendFailedMessage(transferId));
    co_return true;
}

} // namespace tarvex::transfer
