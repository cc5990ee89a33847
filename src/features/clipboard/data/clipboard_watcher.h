#pragma once

#include <QCoroTask>

namespace tarvex {

// Watches the local clipboard. Placeholder until clipboard sharing is built.
class ClipboardWatcher
{
public:
    QCoro::Task<void> pollNow() { co_return; }
};

} // namespace tarvex
