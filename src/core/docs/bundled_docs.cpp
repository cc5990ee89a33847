/*
 * Gives the URLs of the documentation pages. Every page goes through page(), which uses the web
 * site when one is set and otherwise writes a copy from the application's resources into the
 * folder.
 */
#include "bundled_docs.h"

#include <QDir>
#include <QFile>

namespace tarvex {

BundledDocs::BundledDocs(QString site, QString folder)
    : m_site(std::move(site)), m_folder(std::move(folder))
{
    // The site paths begin with a slash, so trailing ones are cut; a site made only of slashes
    // ends up empty and counts as none.
    while (m_site.endsWith(QLatin1Char('/')))
        m_site.chop(1);
}

QUrl BundledDocs::home() const
{
    return page(QStringLiteral("/"), QStringLiteral("README.md"));
}

QUrl BundledDocs::privacy() const
{
    return page(QStringLiteral("/privacy.html"), QStringLiteral("privacy.html"));
}

QUrl BundledDocs::terms() const
{
    return page(QStringLiteral("/terms.html"), QStringLiteral("terms.html"));
}

QUrl BundledDocs::waylandDesktops() const
{
    QUrl url = home();
    url.setFragment(QStringLiteral("wayland-desktops"));
    return url;
}

QUrl BundledDocs::page(const QString &sitePath, const QString &bundled) const
{
    if (!m_site.isEmpty())
        return QUrl(m_site + sitePath);
    // A browser cannot read the application's resources: the page is written out first, and
    // rewritten each time so that it matches this version.
    QDir().mkpath(m_folder);
    const QString target = QDir(m_folder).filePath(bundled);
    // QFile::copy() refuses to overwrite, so the old copy has to go first.
    QFile::remove(target);
    if (!QFile::copy(QStringLiteral(":/tarvex/docs/") + bundled, target))
        return {};
    // Copies of resource files come out read-only; this makes them rw-r--r--.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                      | QFile::ReadOther);
    return QUrl::fromLocalFile(target);
}

} // namespace tarvex
