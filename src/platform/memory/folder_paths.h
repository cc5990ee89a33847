#pragma once

#include "platform/platform_paths.h"

#include <QTemporaryDir>

#include <memory>

namespace tarvex::platform {

// Every platform folder under one root folder, by default in its subfolders "documents",
// "support", "downloads" and "tmp"; each can be moved elsewhere. For tests, benchmarks and the
// headless peer, which keep all they write in one place.
class FolderPaths : public PlatformPaths
{
public:
    explicit FolderPaths(const QString &root);
    // Under a new temporary folder, removed with this object.
    FolderPaths();
    ~FolderPaths() override;

    // False when the temporary root could not be made.
    bool isValid() const { return !m_root.isEmpty(); }
    QString root() const { return m_root; }
    // A path under the root.
    QString filePath(const QString &relative) const;

    QString documentsDir() override { return m_documents; }
    QString applicationSupportDir() override { return m_support; }
    QString downloadsDir() override { return m_downloads; }
    QString temporaryDir() override { return m_temporary; }

    void setDocumentsDir(QString path) { m_documents = std::move(path); }
    void setApplicationSupportDir(QString path) { m_support = std::move(path); }
    void setDownloadsDir(QString path) { m_downloads = std::move(path); }

private:
    void placeUnder(const QString &root);

    std::unique_ptr<QTemporaryDir> m_temporaryRoot;
    QString m_root;
    QString m_documents;
    QString m_support;
    QString m_downloads;
    QString m_temporary;
};

} // namespace tarvex::platform
