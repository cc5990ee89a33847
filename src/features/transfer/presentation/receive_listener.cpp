/*
 * Carries an offered transfer from the service's signal to the user's answer and back, and
 * announces completed receptions. onOffer() starts the coroutine ask(), which hands a
 * ReceiveRequest to the view, waits on its answer and then accepts or rejects through the service.
 * m_dialogShowing spans that wait and keeps a second offer from opening another dialog. Status
 * changes of the session can end the wait too, so the status is read again before anything is
 * answered.
 */
#include "receive_listener.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/save_folder_opener.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "shared/providers/app_providers.h"

#include <QPointer>

#include <memory>

namespace tarvex {

ReceiveRequest::ReceiveRequest(const TransferSession &session, const QString &senderName, QObject *parent)
    : QObject(parent), m_transferId(session.transferId)
{
    m_senderLine = senderName + QStringLiteral(" から ") + QString::number(session.files.size())
                 + QStringLiteral(" 件");
    // At most kListedFiles names are listed. With 7 files, five lines appear and m_moreLine counts
    // the other 2; with 5 or fewer it stays empty.
    for (qsizetype i = 0; i < session.files.size() && i < kListedFiles; ++i)
        m_fileLines << QStringLiteral("・ ") + session.files[i]->fileName + QStringLiteral("（")
                           + formatSize(session.files[i]->fileSize) + QStringLiteral("）");
    if (session.files.size() > kListedFiles)
        m_moreLine = QStringLiteral("ほか ") + QString::number(session.files.size() - kListedFiles)
                   + QStringLiteral(" 件");
    m_totalLine = QStringLiteral("合計: ") + formatSize(session.totalSize());
}

ReceiveListener::ReceiveListener(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    FileTransferService &transfers = m_context.providers->services().transfers();
    connect(&transfers, &FileTransferService::incomingRequests, this, &ReceiveListener::onOffer);
    connect(&transfers, &FileTransferService::onIncomingCompleted, this, &ReceiveListener::onCompleted);
}

void ReceiveListener::onOffer(const TransferSessionPtr &session)
{
    if (!m_dialogShowing && session)
        launch(ask(session->transferId, session->peerId));
}

QCoro::Task<void> ReceiveListener::ask(QString transferId, QString peerId)
{
    // The listener may be destroyed while the coroutine is suspended, so self is tested after a
    // wait before members are touched again.
    const QPointer<ReceiveListener> self(this);
    FileTransferService &transfers = m_context.providers->services().transfers();
    const TransferSessionPtr session = transfers.sessionById(transferId);
    if (!session)
        co_return;
    const std::optional<Device> sender = m_context.providers->services().pairing().get(peerId);
    auto request = std::make_unique<ReceiveRequest>(*session, sender ? sender->deviceName : QStringLiteral("相手"));
    // The coroutine's frame owns the request; the view only borrows it. The connection has the
    // request as its context and ends with it. Accepting also moves the status away from pending,
    // but a withdraw() that follows changes nothing, because finish() lets only the first answer
    // through.
    ReceiveRequest *asked = request.get();
    connect(&transfers, &FileTransferService::sessions, asked, [session, asked] {
        if (session->status != TransferStatus::pending)
            asked->withdraw();
    });
    // No co_await comes before this line in ask(), so the coroutine cannot be suspended between
    // its start and the setting of the flag.
    m_dialogShowing = true;
    Q_EMIT dialogShowingChanged();
    Q_EMIT receiveRequested(asked);
    const bool accepted = co_await request->answer.wait();
    if (!self)
        co_return;
    m_dialogShowing = false;
    Q_EMIT dialogShowingChanged();
    if (session->status != TransferStatus::pending)
        co_return; // withdrawn by the sender while asked: there is nothing left to answer
    if (accepted) {
        co_await transfers.acceptIncoming(transferId);
        // Accepting suspends the coroutine again, so the earlier test of self no longer holds.
        if (self && m_context.router->isMounted())
            m_context.router->push(AppRouter::kTransfer); // on top of the current page
    } else {
        co_await transfers.rejectIncoming(transferId);
    }
}

void ReceiveListener::onCompleted(const TransferSessionPtr &session)
{
    if (!session || session->status != TransferStatus::completed || !m_context.router->isMounted())
        return;
    // The notice's button can be pressed after the listener is gone, so its action captures these
    // two pointers and not this.
    FileTransferService *transfers = &m_context.providers->services().transfers();
    SaveFolderOpener *opener = m_context.folderOpener;
    m_context.notices->show(QStringLiteral("保存が完了しました（") + QString::number(session->files.size())
                                + QStringLiteral(" 件）"),
                            6000, QStringLiteral("開く"), [transfers, opener] {
                                // The save folder is read when the button is pressed, so a folder
                                // changed since the completion is the one opened.
                                if (opener)
                                    launch(opener->open(transfers->saveDir()));
                            });
}

} // namespace tarvex
