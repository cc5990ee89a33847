#include "transfer_file.h"

#include <QStringList>

#include <limits>

namespace tarvex {

namespace {

std::optional<QString> optionalText(const Json &meta, const char *key, bool *wrongType)
{
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        *wrongType = true;
        return std::nullopt;
    }
    return QString::fromStdString(it->get_ref<const std::string &>());
}

// Control characters (NUL above all) would cut or garble the name at the file system, so
// that the name checked for a clash is not the one written; they become "_".
QString withoutControls(QString text)
{
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('_');
    return text;
}

Result<TransferFile> typeError(const char *key)
{
    return Result<TransferFile>::failure(
        QStringLiteral("type error: \"%1\" has the wrong type").arg(QLatin1String(key)));
}

} // namespace

const char *toString(TransferStatus status)
{
    switch (status) {
    case TransferStatus::pending: return "pending";
    case TransferStatus::rejected: return "rejected";
    case TransferStatus::transferring: return "transferring";
    case TransferStatus::reconnecting: return "reconnecting";
    case TransferStatus::completed: return "completed";
    case TransferStatus::error: return "error";
    }
    return "error";
}

const char *toString(TransferDirection direction)
{
    return direction == TransferDirection::send ? "send" : "receive";
}

TransferFile::TransferFile(QString fileId, QString fileName, qint64 fileSize, QString mimeType,
                           std::optional<QString> localPath, std::optional<QString> relativePath)
    : fileId(std::move(fileId)), fileName(std::move(fileName)), fileSize(fileSize),
      mimeType(std::move(mimeType)), localPath(std::move(localPath)),
      relativePath(std::move(relativePath))
{
}

Json TransferFile::toMeta() const
{
    Json meta = Json::object();
    meta["fileId"] = fileId.toStdString();
    meta["fileName"] = fileName.toStdString();
    meta["fileSize"] = fileSize;
    meta["mimeType"] = mimeType.toStdString();
    if (relativePath)
        meta["relativePath"] = relativePath->toStdString();
    return meta;
}

Result<TransferFile> TransferFile::fromMeta(const Json &meta)
{
    if (!meta.is_object())
        return Result<TransferFile>::failure(QStringLiteral("type error: file meta is not a map"));
    const std::optional<QString> fileId = jsonString(meta, "fileId");
    if (!fileId)
        return typeError("fileId");
    const std::optional<QString> fileName = jsonString(meta, "fileName");
    if (!fileName)
        return typeError("fileName");
    const auto size = meta.find("fileSize");
    // A size no file can have (negative, or beyond 64 bits) makes the meta malformed.
    if (size == meta.end() || !size->is_number_integer()
        || (size->is_number_unsigned()
            && size->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        || (size->is_number_integer() && !size->is_number_unsigned() && size->get<qint64>() < 0))
        return typeError("fileSize");
    bool wrongType = false;
    const std::optional<QString> mimeType = optionalText(meta, "mimeType", &wrongType);
    if (wrongType)
        return typeError("mimeType");
    const std::optional<QString> relativePath = optionalText(meta, "relativePath", &wrongType);
    if (wrongType)
        return typeError("relativePath");
    return TransferFile(*fileId, sanitizeFileName(*fileName), size->get<qint64>(),
                        mimeType.value_or(kDefaultMimeType), std::nullopt,
                        sanitizeRelativePath(relativePath));
}

std::shared_ptr<TransferFile> TransferFile::clone(const QString &newFileId) const
{
    return std::make_shared<TransferFile>(newFileId, fileName, fileSize, mimeType, localPath,
                                          relativePath);
}

namespace {

// File systems take names of at most 255 bytes; a longer received name is cut in its base,
// keeping the extension, with room left for the "(n)" of a unique name.
constexpr qsizetype kMaxNameBytes = 240;

QString shortened(const QString &name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (extension.toUtf8().size() > kMaxNameBytes / 4)
        extension.clear(); // not an extension worth keeping whole
    const QString base = dot > 0 && !extension.isEmpty() ? name.left(dot) : name;
    const qsizetype room = kMaxNameBytes - extension.toUtf8().size();
    // Whole characters only (a surrogate pair stays together), in one pass.
    qsizetype bytes = 0;
    qsizetype keep = 0;
    while (keep < base.size()) {
        const bool pair = base.at(keep).isHighSurrogate() && keep + 1 < base.size();
        const ushort unit = base.at(keep).unicode();
        const qsizetype size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (bytes + size > room)
            break;
        bytes += size;
        keep += pair ? 2 : 1;
    }
    return base.left(keep) + extension;
}

} // namespace

QString TransferFile::sanitizeFileName(const QString &name)
{
    QString path = withoutControls(name);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("file");
    // Hidden ".part" names are this application's own part files (".<transfer>_<file>.part"):
    // a received file under such a name would be taken for one, truncated by a transfer with
    // those ids or deleted as a stale one. It is kept visible and apart instead.
    if (last.startsWith(QLatin1Char('.')) && last.endsWith(QLatin1String(".part"), Qt::CaseInsensitive))
        return shortened(QLatin1Char('_') + last);
    return shortened(last);
}

std::optional<QString> TransferFile::sanitizeRelativePath(const std::optional<QString> &path)
{
    if (!path || path->isEmpty())
        return std::nullopt;
    QString text = withoutControls(*path);
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool absolute = text.startsWith(QLatin1Char('/'));
    // Lexical POSIX normalisation: "." and empty segments go, ".." cancels the segment before
    // it; leading ".." of a relative path stay (and make the path unusable below).
    QStringList kept;
    for (const QString &segment : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (!kept.isEmpty() && kept.last() != QLatin1String(".."))
                kept.removeLast();
            else if (!absolute)
                kept.append(segment);
            continue;
        }
        kept.append(segment);
    }
    if (absolute)
        return std::nullopt;
    const QString normalised = kept.isEmpty() ? QStringLiteral(".") : kept.join(QLatin1Char('/'));
    if (normalised == QLatin1String("..") || normalised.startsWith(QLatin1String("../")))
        return std::nullopt;
    return normalised;
}

TransferSession::TransferSession(QString transferId, TransferDirection direction,
                                 QList<TransferFilePtr> files, QString peerId,
                                 TransferStatus status)
    : transferId(std::move(transferId)), direction(direction), files(std::move(files)),
      peerId(std::move(peerId)), status(status)
{
}

qint64 TransferSession::totalSize() const
{
    // Saturates rather than overflowing; offers whose sizes do not add up are refused on
    // arrival, so only a local caller could reach the cap.
    qint64 total = 0;
    for (const TransferFilePtr &file : files)
        if (__builtin_add_overflow(total, qMax<qint64>(file->fileSize, 0), &total))
            return std::numeric_limits<qint64>::max();
    return total;
}

double TransferSession::overallProgress() const
{
    if (files.isEmpty())
        return 0.0;
    const qint64 total = totalSize();
    double sum = 0.0;
    for (const TransferFilePtr &file : files)
        sum += total != 0 ? file->progress * double(file->fileSize) : file->progress;
    return total != 0 ? sum / double(total) : sum / double(files.size());
}

} // namespace tarvex
