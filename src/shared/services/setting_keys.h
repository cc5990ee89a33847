#pragma once

#include <QString>

// The keys of the settings that more than one part of the program reads or writes.
namespace tarvex::settings {

// Clipboard changes are sent and applied automatically (default on).
inline const QString kAutoSync = QStringLiteral("auto_sync");
// Where received files are saved (absent: the downloads folder).
inline const QString kDownloadPath = QStringLiteral("download_path");

} // namespace tarvex::settings
