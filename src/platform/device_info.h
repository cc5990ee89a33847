#pragma once

#include "util/result.h"

#include <QString>

namespace tarvex::platform {

// Facts about this computer.
class DeviceInfo
{
public:
    virtual ~DeviceInfo() = default;
    // The name the system shows for this computer.
    virtual Result<QString> computerName() = 0;
};

} // namespace tarvex::platform
