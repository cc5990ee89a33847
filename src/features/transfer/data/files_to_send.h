#pragma once

// Files of the local disk made into records to send, the same way whoever picked them.

#include "shared/models/transfer_file.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvex {

// The MIME type sent for a file name's extension (without the dot), compared lower-cased;
// "application/octet-stream" for any other.
QString mimeForExtension(const QString &extension);

// Records ready to send, each with a new id, for files chosen in a file dialog (or named on a
// command line): the extension is after the last dot, or the whole name without one.
QList<TransferFilePtr> pickedFiles(const QStringList &paths);
// A dropped file: its extension is after the last dot, none when the only dot leads the name.
TransferFilePtr droppedFile(const QString &path);

} // namespace tarvex
