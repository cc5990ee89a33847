/*
 * Holds one notice at a time: a new show() replaces the current text and drops its action without
 * running it. A notice ends by timeout, dismiss() or its action.
 */
#include "notices.h"

#include "core/routing/app_router.h"

namespace tarvex {

Notices::Notices(const AppRouter *router, QObject *parent) : QObject(parent), m_router(router)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Notices::dismiss);
}

bool Notices::post(const QObject *screen, const QString &text, int ms, const QString &actionText,
                   std::function<void()> action)
{
    // Without a router, every screen counts as shown.
    if (m_router && !m_router->isShown(screen))
        return false;
    show(text, ms, actionText, std::move(action));
    return true;
}

void Notices::show(const QString &text, int ms, const QString &actionText,
                   std::function<void()> action)
{
    m_text = text;
    m_actionText = actionText;
    m_action = std::move(action);
    m_visible = true;
    m_timer.start(ms);
    Q_EMIT changed();
}

void Notices::triggerAction()
{
    // Taken out first because dismiss() clears m_action; run last, so a notice the action shows is
    // not dismissed at once.
    std::function<void()> action = std::move(m_action);
    dismiss();
    if (action)
        action();
}

void Notices::dismiss()
{
    m_timer.stop();
    m_action = nullptr;
    if (!m_visible)
        return;
    m_visible = false;
    Q_EMIT changed();
}

} // namespace tarvex
