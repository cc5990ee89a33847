#pragma once

#include "platform/status_icon.h"

#include <QObject>

namespace tarvex {

class Application;

// The status icon and its menu: whether any peer is connected, and the actions a person wants
// without opening the window. Each reaches the same action as its screen does.
class StatusMenu : public QObject
{
    Q_OBJECT
public:
    static inline const QString kOpen = QStringLiteral("open");
    static inline const QString kSyncNow = QStringLiteral("syncNow");
    static inline const QString kAutoSync = QStringLiteral("autoSync");
    static inline const QString kSendFiles = QStringLiteral("sendFiles");
    static inline const QString kQuit = QStringLiteral("quit");

    StatusMenu(Application &app, platform::StatusIcon &icon, QObject *parent = nullptr);

private:
    void trigger(const QString &id);
    void showState();

    Application &m_app;
    platform::StatusIcon &m_icon;
};

} // namespace tarvex
