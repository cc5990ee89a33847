#pragma once

#include <QString>
#include <QUrl>

namespace tarvex {

// The product web site's pages. The site is a build setting; without one, the privacy policy
// and the terms of use shipped with the application are opened from a local copy, and the
// site's home page is the project's README.
class BundledDocs
{
public:
    // site: the build's web site address, or empty; folder: where local copies are written.
    BundledDocs(QString site, QString folder);

    QUrl home() const;
    QUrl privacy() const;
    QUrl terms() const;
    // The README's section on Wayland desktops (what the clipboard can do where).
    QUrl waylandDesktops() const;

private:
    QUrl page(const QString &sitePath, const QString &bundled) const;

    QString m_site;
    QString m_folder;
};

} // namespace tarvex
