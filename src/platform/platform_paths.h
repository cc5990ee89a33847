#pragma once

#include <QString>

namespace tarvex::platform {

// The folders the platform reports for the application.
class PlatformPaths
{
public:
    virtual ~PlatformPaths() = default;
    virtual QString documentsDir() = 0;
    virtual QString applicationSupportDir() = 0;
    virtual QString downloadsDir() = 0;
    virtual QString temporaryDir() = 0;
};

} // namespace tarvex::platform
