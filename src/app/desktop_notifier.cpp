/*
 * Turns three signals (a transfer offer, a PIN approval, a finished reception) into desktop
 * notifications while the window is not in front. Each handler builds the text and a map from
 * action key to function. notify() shows the notification and, once its id arrives, files the map
 * in m_shown, where onAction() looks up a pressed button. A press can come before the id, so it
 * waits in m_early until notify() replays it. A notification tied to a request closes when that
 * request is destroyed.
 */
#include "desktop_notifier.h"

#include "app/main.h"
#include "core/routing/app_router.h"
#include "features/pairing/presentation/pin_confirm_dialog.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/save_folder_opener.h"
#include "features/transfer/presentation/receive_listener.h"
#include "shared/providers/app_providers.h"
#include "util/async.h"

#include <QCoroTask>

namespace tarvex {

DesktopNotifier::DesktopNotifier(Application &app, platform::Notifications &notifications,
                                 QObject *parent)
    : QObject(parent), m_app(app), m_notifications(notifications)
{
    connect(&m_app.receiver(), &ReceiveListener::receiveRequested, this, &DesktopNotifier::onOffer);
    // The signal carries a plain QObject, so the cast gives null for another type, and
    // onPinApproval() returns on null.
    connect(&m_app.router(), &AppRouter::pinApprovalRequested, this,
            [this](QObject *request) { onPinApproval(qobject_cast<PinApprovalRequest *>(request)); });
    connect(&m_app.providers().transfers(), &FileTransferService::onIncomingCompleted, this,
            &DesktopNotifier::onReceived);
    connect(&m_notifications, &platform::Notifications::actionInvoked, this, &DesktopNotifier::onAction);
    connect(&m_notifications, &platform::Notifications::closed, this,
            [this](quint32 id) {
                // Either map may lack the id, and erasing it then does nothing. Once the entry is
                // gone, the destructor and the owner's end no longer try to close this
                // notification.
                m_shown.erase(id);
                m_early.erase(id);
            });
}

// What is still shown would answer to nobody.
DesktopNotifier::~DesktopNotifier()
{
    for (const auto &[id, actions] : m_shown)
        m_notifications.close(id);
}

void DesktopNotifier::onOffer(ReceiveRequest *request)
{
    if (!request || m_app.platform().windowControl->isInForeground())
        return;
    // The body has one line per item: sender, files, the "more" line only if it has text, then the
    // total.
    QStringList lines{request->senderLine()};
    lines << request->fileLines();
    if (!request->moreLine().isEmpty())
        lines << request->moreLine();
    lines << request->totalLine();
    // The buttons can be pressed after the request has ended. The guarded pointer is then null and
    // the press does nothing.
    const QPointer<ReceiveRequest> asked(request);
    platform::WindowControl *window = m_app.platform().windowControl;
    // Each key offered as a button needs an entry in the map below, as onAction() ignores a key it
    // cannot find.
    notify({QStringLiteral("ファイルを受信しますか？"), lines.join(QLatin1Char('\n')),
            {{kAccept, QStringLiteral("受信する")},
             {kRefuse, QStringLiteral("拒否")},
             {platform::Notification::kDefaultAction, QStringLiteral("開く")}}},
           {{kAccept, [asked] { if (asked) asked->accept(); }},
            {kRefuse, [asked] { if (asked) asked->refuse(); }},
            {platform::Notification::kDefaultAction, [window] { window->bringForward(); }}},
           request);
}

void DesktopNotifier::onPinApproval(PinApprovalRequest *request)
{
    platform::WindowControl *window = m_app.platform().windowControl;
    if (!request || window->isInForeground())
        return;
    // The only action brings the window forward, so the pairing itself is answered there and not
    // from the notification.
    notify({QStringLiteral("ペアリングの要求"),
            request->message() + QStringLiteral("\n確認コード: ") + request->code(),
            {{platform::Notification::kDefaultAction, QStringLiteral("表示")}}},
           {{platform::Notification::kDefaultAction, [window] { window->bringForward(); }}}, request);
}

void DesktopNotifier::onReceived(const std::shared_ptr<TransferSession> &session)
{
    if (!session || session->status != TransferStatus::completed
        || m_app.platform().windowControl->isInForeground())
        return;
    FileTransferService *transfers = &m_app.providers().transfers();
    SaveFolderOpener *opener = m_app.screenContext().folderOpener;
    // No owner is passed, so no request's end closes this one. With three files the title reads
    // 保存が完了しました（3 件）.
    notify({QStringLiteral("保存が完了しました（%1 件）").arg(session->files.size()),
            transfers->saveDir(),
            {{kOpen, QStringLiteral("開く")}}},
           {{kOpen, [transfers, opener] {
                 // The folder is read again on the press, so it can differ from the one in the
                 // text if the setting changed in between.
                 if (opener)
                     launch(opener->open(transfers->saveDir()));
             }}});
}

void DesktopNotifier::notify(platform::Notification notification, Actions actions, QObject *owner)
{
    const QPointer<DesktopNotifier> self(this);
    const QPointer<QObject> watched(owner);
    // Kept apart from the pointer, because a null watched alone could mean either that there was
    // no owner or that it has ended.
    const bool owned = owner != nullptr;
    QCoro::connect(m_notifications.show(std::move(notification)), this,
                   [self, watched, owned, actions = std::move(actions)](quint32 id) {
                       // An id of 0 counts as nothing shown, so no actions are filed for it.
                       if (!self || id == 0)
                           return;
                       if (owned && !watched) { // answered in the window meanwhile
                           self->m_notifications.close(id);
                           return;
                       }
                       // Filed before the early press is replayed, since onAction() would
                       // otherwise not find the id and would put the press back in m_early.
                       self->m_shown[id] = actions;
                       if (const auto early = self->m_early.find(id); early != self->m_early.end()) {
                           // Copied out first, as erasing the entry destroys the string it holds.
                           const QString action = early->second;
                           self->m_early.erase(early);
                           self->onAction(id, action);
                       }
                       if (watched)
                           connect(watched, &QObject::destroyed, self, [self, id] {
                               // Closes only what is still filed. If the notification was closed
                               // already, its entry is gone and nothing is sent.
                               if (self->m_shown.erase(id) > 0)
                                   self->m_notifications.close(id);
                           });
                   });
}

void DesktopNotifier::onAction(quint32 id, const QString &action)
{
    const auto shown = m_shown.find(id);
    if (shown == m_shown.end()) {
        // The service's answer to show() may still be on its way: the action waits for it.
        if (m_early.size() >= kMaxEarly)
            m_early.clear();
        // A later press on the same id replaces the earlier one. With 16 entries waiting, the map
        // is emptied before this one is stored, so it never holds more than 16.
        m_early[id] = action;
        return;
    }
    const Actions actions = shown->second; // the action may end the notification
    if (const auto run = actions.find(action); run != actions.end())
        run->second();
}

} // namespace tarvex
