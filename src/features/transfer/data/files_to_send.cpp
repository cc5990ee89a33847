/*
 * Turns local paths into file records for sending, with name and size read from the disk and the
 * MIME type derived from the extension alone, not the content. Picked and dropped files differ
 * only in how a name with a leading dot or no dot is treated.
 */
#include "files_to_send.h"

#include <QFileInfo>
#include <QUuid>

namespace tarvex {

namespace {

TransferFilePtr fileAt(const QFileInfo &info, const QString &extension)
{
    // The size is the one at this moment; QFileInfo gives 0 for a file that does not exist.
    return std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces), info.fileName(),
                                          info.size(), mimeForExtension(extension), info.filePath(), std::nullopt);
}

} // namespace

QString mimeForExtension(const QString &extension)
{
    const QString lower = extension.toLower();
    if (lower == QLatin1String("jpg") || lower == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (lower == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (lower == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (lower == QLatin1String("mp4"))
        return QStringLiteral("video/mp4");
    return QStringLiteral("application/octet-stream");
}

QList<TransferFilePtr> pickedFiles(const QStringList &paths)
{
    QList<TransferFilePtr> files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // A leading dot counts here: ".pdf" gives "pdf" and so application/pdf, and a file named
        // just "png" becomes image/png.
        files << fileAt(info, dot >= 0 ? name.mid(dot + 1) : name);
    }
    return files;
}

TransferFilePtr droppedFile(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // With > 0, ".pdf" has its dot at 0 and gets no extension, hence application/octet-stream,
    // while "a.PDF" still gives application/pdf.
    return fileAt(info, dot > 0 ? name.mid(dot + 1) : QString());
}

} // namespace tarvex
