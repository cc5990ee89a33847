/*
 * Keeps the stack of open locations with their view models and tells the page stack through
 * signals what to show. Each change updates m_stack before emitting, so a listener that asks for
 * the location gets the new one. attach() puts the initial location on the stack.
 */
#include "app_router.h"

namespace tarvex {

AppRouter::AppRouter(QString initialLocation, QObject *parent)
    : QObject(parent), m_initial(std::move(initialLocation))
{
}

void AppRouter::addRoute(const QString &location, const QUrl &view, Factory makeViewModel)
{
    m_routes[location] = Route{view, std::move(makeViewModel)};
}

void AppRouter::setErrorRoute(const QUrl &view, Factory makeViewModel)
{
    m_error = Route{view, std::move(makeViewModel)};
}

AppRouter::Entry AppRouter::make(const QString &location, QUrl *view)
{
    // The match is exact; an unknown location gets the error route, whose factory still receives
    // the location asked for.
    const auto route = m_routes.find(location);
    const Route &chosen = route != m_routes.end() ? route->second : m_error;
    *view = chosen.view;
    QObject *viewModel = chosen.makeViewModel ? chosen.makeViewModel(location) : nullptr;
    // Until a page adopts it, the router owns it (a stack without a page still frees it).
    if (viewModel && !viewModel->parent())
        viewModel->setParent(this);
    return Entry{location, viewModel};
}

void AppRouter::attach()
{
    // A repeated call must not push the initial location a second time.
    if (m_attached)
        return;
    m_attached = true;
    QUrl view;
    m_stack.push_back(make(m_initial, &view));
    Q_EMIT replaceAll(view, m_stack.back().viewModel);
    Q_EMIT locationChanged();
}

void AppRouter::push(const QString &location)
{
    QUrl view;
    m_stack.push_back(make(location, &view));
    Q_EMIT pushPage(view, m_stack.back().viewModel);
    Q_EMIT locationChanged();
}

void AppRouter::goHome()
{
    // The old entries are set aside, so home is the only entry when the signals go out.
    std::vector<Entry> leaving = std::move(m_stack);
    m_stack.clear();
    QUrl view;
    m_stack.push_back(make(kHome, &view));
    Q_EMIT replaceAll(view, m_stack.back().viewModel);
    Q_EMIT locationChanged();
}

void AppRouter::back()
{
    // The bottom entry stays: with two entries one is removed, with one nothing happens.
    if (m_stack.size() < 2)
        return;
    m_stack.pop_back();
    Q_EMIT popPage();
    Q_EMIT locationChanged();
}

void AppRouter::adopt(QObject *viewModel, QObject *page)
{
    // From here on the view model is deleted together with its page.
    if (viewModel && page)
        viewModel->setParent(page);
}

QString AppRouter::location() const
{
    return m_stack.empty() ? QString() : m_stack.back().location;
}

bool AppRouter::isShown(const QObject *viewModel) const
{
    // Searches the whole stack, so a screen covered by a later push still counts as shown and can
    // post notices.
    for (const Entry &entry : m_stack)
        if (entry.viewModel && entry.viewModel == viewModel)
            return true;
    return false;
}

QObject *AppRouter::currentViewModel() const
{
    return m_stack.empty() ? nullptr : m_stack.back().viewModel.data();
}

} // namespace tarvex
