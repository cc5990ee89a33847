#include "app_theme.h"

#include "platform/desktop.h"

#include <QQmlEngine>

namespace tarvex {

AppTheme &AppTheme::instance()
{
    static AppTheme *theme = new AppTheme; // lives as long as the process, like the engines
    return *theme;
}

AppTheme *AppTheme::create(QQmlEngine *, QJSEngine *)
{
    AppTheme *theme = &instance();
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void AppTheme::follow(platform::ColorScheme *scheme)
{
    disconnect(m_follow);
    m_scheme = scheme;
    if (!scheme) {
        setDark(false);
        return;
    }
    m_follow = connect(scheme, &platform::ColorScheme::changed, this,
                       [this] { setDark(m_scheme && m_scheme->prefersDark()); });
    setDark(scheme->prefersDark());
}

void AppTheme::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT changed();
}

} // namespace tarvex
