#pragma once

#include "platform/notifications.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>

namespace tarvex {

class Application;
class ReceiveRequest;
class PinApprovalRequest;
class TransferSession;

// Tells a person who is not looking at the window what wants an answer or has finished, in the
// desktop's notifications: a transfer offer (answered from the notification as from the
// dialog, which then closes), a completed reception, and a PIN pairing while the window is
// hidden. Nothing when the window is in front: it shows the dialog itself.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    static inline const QString kAccept = QStringLiteral("accept");
    static inline const QString kRefuse = QStringLiteral("refuse");
    static inline const QString kOpen = QStringLiteral("open");

    DesktopNotifier(Application &app, platform::Notifications &notifications,
                    QObject *parent = nullptr);
    ~DesktopNotifier() override;

private:
    using Actions = std::map<QString, std::function<void()>>;

    void onOffer(ReceiveRequest *request);
    void onPinApproval(PinApprovalRequest *request);
    void onReceived(const std::shared_ptr<TransferSession> &session);
    // Shows the notification; while it is up, its actions run from the map. Closed when
    // owner (the request it asks about) ends first.
    void notify(platform::Notification notification, Actions actions, QObject *owner = nullptr);
    void onAction(quint32 id, const QString &action);

    Application &m_app;
    platform::Notifications &m_notifications;
    std::map<quint32, Actions> m_shown;
    // Actions on notifications whose id show() has not given yet; at most a few, as any other
    // id is a notification of another application's.
    static constexpr size_t kMaxEarly = 16;
    std::map<quint32, QString> m_early;
};

} // namespace tarvex
