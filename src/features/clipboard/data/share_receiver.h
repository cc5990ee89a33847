#pragma once

#include <QCoroTask>

namespace tarvex {

// Content shared into the application by the system. A desktop build receives nothing this
// way, so checking completes at once.
class ShareReceiver
{
public:
    QCoro::Task<void> checkPendingShare() { co_return; }
};

} // namespace tarvex
