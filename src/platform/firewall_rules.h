#pragma once

#include "util/result.h"

#include <QString>

namespace tarvex::platform {

// The local packet filter's rules as text, where the system lets this user read them.
class FirewallRules
{
public:
    virtual ~FirewallRules() = default;
    virtual Result<QString> read() = 0;
};

} // namespace tarvex::platform
