#pragma once

#include "platform/app_lifecycle.h"

namespace tarvex::platform {

// Lifecycle changes on command, as if the window went to the background and came back.
class ScriptedLifecycle : public AppLifecycle
{
    Q_OBJECT
public:
    using AppLifecycle::AppLifecycle;

    void set(tarvex::platform::LifecycleState state) { Q_EMIT stateChanged(state); }
};

} // namespace tarvex::platform
