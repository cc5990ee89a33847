#include "folder_paths.h"

#include <QDir>

namespace tarvex::platform {

FolderPaths::FolderPaths(const QString &root)
{
    placeUnder(root);
}

FolderPaths::FolderPaths() : m_temporaryRoot(std::make_unique<QTemporaryDir>())
{
    if (m_temporaryRoot->isValid())
        placeUnder(m_temporaryRoot->path());
}

FolderPaths::~FolderPaths() = default;

QString FolderPaths::filePath(const QString &relative) const
{
    return QDir(m_root).filePath(relative);
}

void FolderPaths::placeUnder(const QString &root)
{
    m_root = root;
    m_documents = filePath(QStringLiteral("documents"));
    m_support = filePath(QStringLiteral("support"));
    m_downloads = filePath(QStringLiteral("downloads"));
    m_temporary = filePath(QStringLiteral("tmp"));
}

} // namespace tarvex::platform
