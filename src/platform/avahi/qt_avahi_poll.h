#pragma once

#include <avahi-common/watch.h>

namespace tarvex::platform {

// avahi's main-loop interface served by the Qt event loop of the thread that creates it, so every
// avahi callback runs there. Must outlive the AvahiClient it is handed to.
class QtAvahiPoll
{
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};

} // namespace tarvex::platform
