#pragma once

#include "platform/app_lifecycle.h"

namespace tarvex::platform {

// Lifecycle from the application's state: active is resumed, inactive stays inactive, hidden
// is hidden and suspended is paused.
class QtAppLifecycle : public AppLifecycle
{
    Q_OBJECT
public:
    explicit QtAppLifecycle(QObject *parent = nullptr);
};

} // namespace tarvex::platform
