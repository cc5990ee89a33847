// A peer's description of a file in a transfer request (the input read as one JSON object):
// TransferFile::fromMeta must not crash, and what it accepts must be safe to put on disk: a
// plain file name and a relative path that stays inside the save folder. Making a file safe is
// done once: its own description reads back as the very same file.

#include "support/fuzz_support.h"

#include "shared/models/transfer_file.h"

#include <QStringList>

using namespace tarvex;

namespace {

bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

// Relative, and made of segments that step neither up nor aside ("." alone means the folder).
bool staysInside(const QString &path)
{
    if (path == QLatin1String("."))
        return true;
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments)
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Json> meta = parseJsonObject(text);
    if (!meta)
        return 0;
    const Result<TransferFile> file = TransferFile::fromMeta(*meta);
    if (!file)
        return 0;
    const TransferFile &f = file.value();
    fuzz::check(isPlainName(f.fileName), "an accepted file name is not a plain name", fuzz::shown(text));
    if (f.relativePath)
        fuzz::check(staysInside(*f.relativePath), "an accepted relative path leaves the folder",
                    fuzz::shown(text));
    fuzz::check(!f.localPath, "a peer's description sets a local path", fuzz::shown(text));
    fuzz::check(f.status == TransferStatus::pending && f.progress == 0.0,
                "a described file is not fresh", fuzz::shown(text));
    fuzz::check(jsonString(*meta, "fileId") == f.fileId, "the file id is changed", fuzz::shown(text));

    const Result<TransferFile> again = TransferFile::fromMeta(f.toMeta());
    fuzz::check(again.ok(), "a file's own description is refused", fuzz::shown(text));
    const TransferFile &g = again.value();
    fuzz::check(g.fileId == f.fileId && g.fileName == f.fileName && g.fileSize == f.fileSize
                    && g.mimeType == f.mimeType && g.relativePath == f.relativePath,
                "reading a file's own description changes it", fuzz::shown(text));
    return 0;
}
