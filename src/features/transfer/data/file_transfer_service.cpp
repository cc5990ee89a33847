/*
 * Puts one face on the two halves of file transfer: it routes the peers' transfer messages to the
 * receiving or the sending side, and merges both sides' sessions with those of earlier runs into
 * one list. The two sides share one journal, from which init() restores them before any message is
 * routed. Whatever they report comes back as signals: a finished file goes into the history, and
 * every other report reaches listeners through a queued call. dispose() sets a flag that these
 * calls check on delivery, so nothing is announced after it.
 */
#include "file_transfer_service.h"

#include "incoming_transfers.h"
#include "outgoing_transfers.h"
#include "platform/platform_paths.h"
#include "shared/models/wire_types.h"
#include "shared/services/connection_service.h"
#include "transfer_history.h"
#include "transfer_journal.h"
#include "transfer_log.h"
#include "transfer_messages.h"

#include <QDir>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcTransfer, "tarvex.transfer")

namespace tarvex {

using transfer::IncomingTransfers;
using transfer::OutgoingTransfers;
using transfer::TransferJournal;

FileTransferService::FileTransferService(ConnectionService &connections, LocalDbService &store,
                                         platform::PlatformPaths &paths,
                                         FileTransferDurations durations)
    : m_connections(connections),
      m_journal(std::make_unique<TransferJournal>(
          QDir(paths.applicationSupportDir()).filePath(QStringLiteral("transfers")))),
      m_history(std::make_unique<transfer::TransferHistory>(
          QDir(paths.applicationSupportDir()).filePath(QStringLiteral("transfer_history.json")))),
      m_outgoing(std::make_unique<OutgoingTransfers>(connections, *m_journal, durations))
{
    // Made after the sending side, because the callback keeps a bare pointer to it: that object
    // must not be replaced while the receiving side can still ask whether an id belongs to a send.
    m_incoming = std::make_unique<IncomingTransfers>(
        connections, store, paths, *m_journal, durations,
        [outgoing = m_outgoing.get()](const QString &transferId) {
            return outgoing->contains(transferId);
        });
    connect(m_outgoing.get(), &OutgoingTransfers::changed, this,
            &FileTransferService::emitSessions);
    connect(m_incoming.get(), &IncomingTransfers::changed, this,
            &FileTransferService::emitSessions);
    connect(m_incoming.get(), &IncomingTransfers::requested, this, &FileTransferService::onOffer);
    connect(m_incoming.get(), &IncomingTransfers::fileFinished, this, &FileTransferService::noteFinished);
    connect(m_outgoing.get(), &OutgoingTransfers::fileFinished, this, &FileTransferService::noteFinished);
    // Announced from the event loop, and not at all once the service is disposed.
    connect(m_incoming.get(), &IncomingTransfers::completed, this,
            [this](const TransferSessionPtr &done) {
                QMetaObject::invokeMethod(
                    this, [this, done] {
                        // Read on delivery, not when queued, so that a dispose() in between still
                        // silences the signal.
                        if (!m_disposed)
                            Q_EMIT onIncomingCompleted(done);
                    },
                    Qt::QueuedConnection);
            });
}

// Covers a service destroyed without dispose(). After dispose() the listener list is empty and the
// loop does nothing.
FileTransferService::~FileTransferService()
{
    m_connections.unroute(this);
    for (const QMetaObject::Connection &listener : std::as_const(m_listeners))
        disconnect(listener);
}

// Names the sender, settles the answer, then tells the listeners. Without a policy the answer is
// "ask": nothing is sent from here, and the offer waits for acceptIncoming() or rejectIncoming()
// with its id. A sender the lookup does not find keeps the name the session already had.
void FileTransferService::onOffer(const TransferSessionPtr &session)
{
    if (std::optional<Device> sender = m_connections.deviceLookup ? m_connections.deviceLookup(session->peerId)
                                                                  : std::nullopt)
        session->peerName = sender->deviceName;
    // Answered here, without a turn of the event loop: a trusted device's first chunk follows
    // its offer at once.
    const ReceiveMode answer = receivePolicy ? receivePolicy(session->peerId) : ReceiveMode::ask;
    if (answer == ReceiveMode::accept)
        launch(m_incoming->acceptIncoming(session->transferId));
    else if (answer == ReceiveMode::reject)
        launch(m_incoming->rejectIncoming(session->transferId));
    // The answer is captured with the call, so the signal reports the decision made above even if
    // the policy has changed by the time it is delivered.
    QMetaObject::invokeMethod(
        this, [this, session, answer] {
            if (m_disposed)
                return;
            if (answer == ReceiveMode::ask)
                Q_EMIT incomingRequests(session);
            else
                Q_EMIT incomingAutoAnswered(session, answer == ReceiveMode::accept);
        },
        Qt::QueuedConnection);
}

// Writes one history entry per finished file, so a session whose three files finish leaves three
// entries with the same transferId.
void FileTransferService::noteFinished(const TransferSessionPtr &session, const TransferFilePtr &file)
{
    // The name found is kept in the session, which spares the next file of the same session the
    // lookup.
    if (session->peerName.isEmpty() && m_connections.deviceLookup)
        if (std::optional<Device> peer = m_connections.deviceLookup(session->peerId))
            session->peerName = peer->deviceName;
    transfer::TransferHistoryEntry entry;
    entry.transferId = session->transferId;
    entry.direction = session->direction;
    entry.fileName = file->fileName;
    entry.path = file->localPath.value_or(QString());
    entry.peerId = session->peerId;
    entry.peerName = session->peerName;
    entry.size = file->fileSize;
    entry.finishedAt = QDateTime::currentDateTimeUtc();
    m_history->add(std::move(entry));
}

// Runs once; the flag is not cleared by dispose(), so a disposed service cannot be started again.
// Routes come last, so that a peer's resume message finds the sessions already restored.
void FileTransferService::init()
{
    if (m_initialized)
        return;
    m_initialized = true;
    const QList<transfer::TransferRecord> records = m_journal->load();
    m_incoming->restore(records);
    m_outgoing->restore(records);
    // What ended before is listed again; a transfer still resuming is listed once, as itself.
    QSet<QString> live;
    // Must follow both restores: before them the resumed ids would be missing from the set, and
    // the history could list those transfers a second time.
    for (const TransferSessionPtr &session : m_outgoing->sessions() + m_incoming->sessions())
        live.insert(session->transferId);
    m_earlier = m_history->finishedSessions(live);
    // Entries added to the history leave the earlier list alone, since their sessions are already
    // listed by the side that ran them.
    connect(m_history.get(), &transfer::TransferHistory::changed, this, [this] {
        // A cleared history takes its earlier transfers off the list too.
        if (m_history->entries().empty() && !m_earlier.isEmpty()) {
            m_earlier.clear();
            emitSessions();
        }
    });
    // The transfer messages and who handles each; the chunks are decoded on the link's worker.
    const auto on = [this](const char *type, auto handle) {
        // The handlers hold bare pointers to the two sides. Registering them under this service
        // lets a single unroute(this) drop them all before those sides go away.
        m_connections.route(type, this, [handle](const PeerMessage &m) { handle(m.deviceId, m.payload()); });
    };
    IncomingTransfers *incoming = m_incoming.get();
    OutgoingTransfers *outgoing = m_outgoing.get();
    on(wire::kFileTransferRequest, [incoming](const QString &s, const Json &p) { incoming->onRequest(s, p); });
    on(wire::kFileTransferAccept, [outgoing](const QString &s, const Json &p) { outgoing->onAnswer(s, p, true); });
    on(wire::kFileTransferReject, [outgoing](const QString &s, const Json &p) { outgoing->onAnswer(s, p, false); });
    // A chunk's data is taken out of its message, not copied.
    m_connections.route(
        wire::kFileChunk, this,
        [incoming](PeerMessage &m) {
            // A chunk message without a payload is ignored.
            if (const auto payload = m.data.find("payload"); payload != m.data.end())
                incoming->onChunk(m.deviceId, *payload);
        },
        transfer::kChunkData);
    on(wire::kFileTransferComplete, [incoming](const QString &s, const Json &p) { incoming->onComplete(s, p); });
    // Sent by a sender that failed, or by a receiver that gave the transfer up.
    on(wire::kFileTransferError, [incoming, outgoing](const QString &s, const Json &p) {
        // Both sides are told, because the message type alone does not show which of them holds
        // the transfer.
        incoming->onTransferError(s, p);
        outgoing->onTransferError(s, p);
    });
    on(wire::kFileResumeRequest, [incoming](const QString &s, const Json &p) { incoming->onResumeRequest(s, p); });
    on(wire::kFileResumeInfo, [outgoing](const QString &s, const Json &p) { outgoing->onResumeInfo(s, p); });
    // The receiver is the sending side, not this service, so the connection is kept in order to be
    // cut by its handle.
    m_listeners << connect(&m_connections, &ConnectionService::peerConnected, m_outgoing.get(),
                           &OutgoingTransfers::onPeerConnected);
}

QString FileTransferService::newTransferId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The new id is not returned. A caller that needs it, for instance for cancelOffer(), uses the
// overload that takes one.
QCoro::Task<bool> FileTransferService::sendFiles(QString peerId, QList<TransferFilePtr> files)
{
    return m_outgoing->sendFiles(std::move(peerId), std::move(files), newTransferId());
}

QCoro::Task<bool> FileTransferService::sendFiles(QString peerId, QList<TransferFilePtr> files,
                                                 QString transferId)
{
    return m_outgoing->sendFiles(std::move(peerId), std::move(files), std::move(transferId));
}

QCoro::Task<FileTransferService::SendResults>
FileTransferService::sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files)
{
    return m_outgoing->sendFilesToMany(std::move(peerIds), std::move(files), {});
}

QCoro::Task<FileTransferService::SendResults>
FileTransferService::sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files,
                                     QStringList transferIds)
{
    return m_outgoing->sendFilesToMany(std::move(peerIds), std::move(files), std::move(transferIds));
}

bool FileTransferService::cancelOffer(const QString &transferId)
{
    return m_outgoing->cancelOffer(transferId);
}

// The receiving side is asked first; an id it does not hold goes to the sending side, whose result
// is returned even if the id is unknown there too. The id is taken by value because it must
// survive the suspension at co_await.
QCoro::Task<bool> FileTransferService::cancelTransfer(QString transferId)
{
    if (m_incoming->session(transferId)) {
        const bool cancelled = co_await m_incoming->cancelTransfer(transferId);
        co_return cancelled;
    }
    const bool cancelled = co_await m_outgoing->cancelTransfer(transferId);
    co_return cancelled;
}

QCoro::Task<void> FileTransferService::acceptIncoming(QString transferId)
{
    return m_incoming->acceptIncoming(std::move(transferId));
}

QCoro::Task<void> FileTransferService::rejectIncoming(QString transferId)
{
    return m_incoming->rejectIncoming(std::move(transferId));
}

QCoro::Task<bool> FileTransferService::removeTransfer(QString transferId)
{
    for (qsizetype i = 0; i < m_earlier.size(); ++i) {
        if (m_earlier.at(i)->transferId == transferId) {
            // Removing inside the loop is fine because the function returns before the index is
            // used again.
            m_earlier.removeAt(i);
            emitSessions();
            co_return true;
        }
    }
    if (m_incoming->session(transferId)) {
        const bool removed = co_await m_incoming->removeTransfer(transferId);
        co_return removed;
    }
    const bool removed = co_await m_outgoing->removeTransfer(transferId);
    co_return removed;
}

QString FileTransferService::saveDir()
{
    return m_incoming->saveDir();
}

QList<TransferSessionPtr> FileTransferService::allSessions() const
{
    QList<TransferSessionPtr> all = m_earlier;
    all += m_outgoing->sessions();
    all += m_incoming->sessions();
    return all;
}

// Looks among the running sides before the earlier transfers, so a live session wins over a listed
// one with the same id.
TransferSessionPtr FileTransferService::sessionById(const QString &transferId) const
{
    if (TransferSessionPtr in = m_incoming->session(transferId))
        return in;
    if (TransferSessionPtr out = m_outgoing->session(transferId))
        return out;
    for (const TransferSessionPtr &earlier : m_earlier)
        if (earlier->transferId == transferId)
            return earlier;
    return nullptr;
}

void FileTransferService::emitSessions()
{
    if (m_disposed)
        return;
    // The list is captured now, not on delivery: two changes in one turn of the event loop give
    // two signals, each with the list as it stood at its change.
    QMetaObject::invokeMethod(
        this, [this, all = allSessions()] {
            if (!m_disposed)
                Q_EMIT sessions(all);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> FileTransferService::dispose()
{
    // Messages are cut off first, so that none reaches a side that is being shut down.
    m_connections.unroute(this);
    for (const QMetaObject::Connection &listener : std::as_const(m_listeners))
        disconnect(listener);
    m_listeners.clear();
    m_incoming->dispose();
    // Set before the sending side ends its waiting sends, so the changes this causes no longer
    // queue a list. Those queued earlier by the receiving side are dropped on delivery.
    m_disposed = true;
    // Sends still waiting for an answer end now, as unanswered.
    m_outgoing->dispose();
    // Written last, to include files noted during the shutdown. A failure is only logged; the
    // caller does not learn of it.
    if (Status written = m_history->flush(); !written)
        transfer::logFailure("転送履歴の保存に失敗しました: ", written.error());
    co_return;
}

} // namespace tarvex
