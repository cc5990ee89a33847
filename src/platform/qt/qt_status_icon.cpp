#include "qt_status_icon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tarvex::platform {

namespace {

// Greyed while no peer is connected, as desktops show an inactive item.
QIcon idleVersion(const QIcon &icon)
{
    QIcon idle;
    for (const int size : {16, 22, 24, 32, 48, 64})
        idle.addPixmap(icon.pixmap(QSize(size, size), QIcon::Disabled));
    return idle;
}

} // namespace

QtStatusIcon::QtStatusIcon(QIcon icon, QObject *parent)
    : StatusIcon(parent), m_connected(icon), m_idle(idleVersion(icon))
{
}

QtStatusIcon::~QtStatusIcon() = default;

bool QtStatusIcon::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtStatusIcon::show(const QList<StatusMenuEntry> &menu)
{
    if (!isAvailable())
        return;
    m_menu = std::make_unique<QMenu>();
    m_actions.clear();
    for (const StatusMenuEntry &entry : menu) {
        if (entry.text.isEmpty()) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(entry.text);
        action->setCheckable(entry.checkable);
        action->setChecked(entry.checked);
        const QString id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { Q_EMIT triggered(id); });
        m_actions.insert(id, action);
    }
    m_tray = std::make_unique<QSystemTrayIcon>(m_idle);
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT activated();
            });
    m_tray->show();
}

void QtStatusIcon::setChecked(const QString &id, bool checked)
{
    if (QAction *action = m_actions.value(id))
        action->setChecked(checked);
}

void QtStatusIcon::setState(bool connected, const QString &toolTip)
{
    if (!m_tray)
        return;
    m_tray->setIcon(connected ? m_connected : m_idle);
    m_tray->setToolTip(toolTip);
}

} // namespace tarvex::platform
