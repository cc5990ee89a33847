#pragma once

#include "util/result.h"

#include <QCoroTask>
#include <QString>

namespace tarvex::platform {

// The local packet filter's rules as text, where the system lets this user read them.
class FirewallRules
{
public:
    virtual ~FirewallRules() = default;
    // Asynchronous: reading may start a program, which must not hold up the window.
    virtual QCoro::Task<Result<QString>> read() = 0;
};

} // namespace tarvex::platform
