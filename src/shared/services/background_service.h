#pragma once

#include <QCoroTask>

namespace tarvex {

// Background execution. A desktop process keeps running with its window, so there is nothing
// to request: requestAndStart completes at once.
class BackgroundService
{
public:
    QCoro::Task<void> requestAndStart() { co_return; }
};

} // namespace tarvex
