#pragma once

#include "platform/platform_paths.h"

namespace tarvex::platform {

// The folders Qt reports for the application. On Linux the documents and application-support
// folders are both the application's XDG data folder (~/.local/share/Tarvex): nothing goes
// into the user's own Documents folder.
class StandardPaths : public PlatformPaths
{
public:
    QString documentsDir() override;
    QString applicationSupportDir() override;
    QString downloadsDir() override;
    QString temporaryDir() override;
};

} // namespace tarvex::platform
