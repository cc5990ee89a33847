#include "quick_window_control.h"

#include <QCloseEvent>
#include <QWindow>

namespace tarvex::platform {

QuickWindowControl::QuickWindowControl(QWindow *window, QObject *parent)
    : WindowControl(parent), m_window(window)
{
    m_window->installEventFilter(this);
}

QCoro::Task<void> QuickWindowControl::ensureInitialized()
{
    co_return;
}

QCoro::Task<void> QuickWindowControl::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
    co_return;
}

QCoro::Task<void> QuickWindowControl::destroy()
{
    m_preventClose = false;
    if (m_window)
        m_window->close();
    co_return;
}

void QuickWindowControl::hide()
{
    if (m_window)
        m_window->hide();
}

void QuickWindowControl::bringForward()
{
    if (!m_window)
        return;
    m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

bool QuickWindowControl::isInForeground() const
{
    return m_window && m_window->isVisible() && m_window->isActive()
        && !(m_window->windowStates() & Qt::WindowMinimized);
}

void QuickWindowControl::requestClose()
{
    if (m_preventClose)
        Q_EMIT quitRequested();
    else if (m_window)
        m_window->close();
}

bool QuickWindowControl::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && m_preventClose) {
        event->ignore();
        Q_EMIT closeRequested();
        return true;
    }
    return WindowControl::eventFilter(watched, event);
}

} // namespace tarvex::platform
