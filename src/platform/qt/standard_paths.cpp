#include "standard_paths.h"

#include <QStandardPaths>

namespace tarvex::platform {

QString StandardPaths::documentsDir()
{
#if defined(Q_OS_MACOS)
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
#endif
}

QString StandardPaths::applicationSupportDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString StandardPaths::downloadsDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString StandardPaths::temporaryDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

} // namespace tarvex::platform
