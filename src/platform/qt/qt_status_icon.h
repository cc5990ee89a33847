#pragma once

#include "platform/status_icon.h"

#include <QIcon>
#include <QMap>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarvex::platform {

// Qt's system tray icon: the StatusNotifierItem protocol where the desktop offers it, the
// older tray otherwise. Needs a QApplication (its menu is a widget).
class QtStatusIcon : public StatusIcon
{
    Q_OBJECT
public:
    explicit QtStatusIcon(QIcon icon, QObject *parent = nullptr);
    ~QtStatusIcon() override;

    bool isAvailable() const override;
    void show(const QList<StatusMenuEntry> &menu) override;
    void setChecked(const QString &id, bool checked) override;
    void setState(bool connected, const QString &toolTip) override;

private:
    QIcon m_connected;
    QIcon m_idle;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QMap<QString, QAction *> m_actions;
};

} // namespace tarvex::platform
