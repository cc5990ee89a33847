#pragma once

#include <QObject>

namespace tarvex::platform {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

// The application's move between foreground and background.
class AppLifecycle : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void stateChanged(tarvex::platform::LifecycleState state);
};

} // namespace tarvex::platform
