#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace tarvex::platform {

// One line of the status icon's menu; an empty text is a separator.
struct StatusMenuEntry
{
    QString id;
    QString text;
    bool checkable = false;
    bool checked = false;
};

// An icon in the desktop's status area with a menu of its own.
class StatusIcon : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the desktop has a status area; without one, show() does nothing.
    virtual bool isAvailable() const = 0;
    virtual void show(const QList<StatusMenuEntry> &menu) = 0;
    virtual void setChecked(const QString &id, bool checked) = 0;
    // connected: at least one peer is connected (the icon shows it); toolTip says more.
    virtual void setState(bool connected, const QString &toolTip) = 0;

Q_SIGNALS:
    void triggered(const QString &id);
    // The icon itself was clicked.
    void activated();
};

} // namespace tarvex::platform
