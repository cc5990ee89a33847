#pragma once

#include "util/result.h"

namespace tarvex::platform {

// Starting the application when the user logs in.
class Autostart
{
public:
    virtual ~Autostart() = default;
    virtual bool isEnabled() const = 0;
    // hidden: the login start keeps the window closed (the application runs in the background).
    virtual Status setEnabled(bool enabled, bool hidden) = 0;
};

} // namespace tarvex::platform
