#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <utility>

namespace tarvex::platform {

struct Notification
{
    static inline const QString kDefaultAction = QStringLiteral("default");

    QString title;
    QString body;
    // Key and label of each button; kDefaultAction is a click on the notification itself.
    QList<std::pair<QString, QString>> actions;
};

// The desktop's notifications. Without a notification service nothing is shown and nothing
// fails: show() gives 0.
class Notifications : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The notification's id, or 0 when none could be shown.
    virtual QCoro::Task<quint32> show(Notification notification) = 0;
    virtual void close(quint32 id) = 0;

Q_SIGNALS:
    void actionInvoked(quint32 id, const QString &action);
    // Gone from the screen: dismissed, expired or closed by close().
    void closed(quint32 id);
};

} // namespace tarvex::platform
