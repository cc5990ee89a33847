#pragma once

#include "app_lifecycle.h"
#include "clipboard.h"
#include "device_info.h"
#include "dns_sd.h"
#include "network_interfaces.h"
#include "platform_paths.h"
#include "secure_storage.h"
#include "window_control.h"

namespace tarvex::platform {

// The platform services the host registers before the application starts. The host owns
// them; they must outlive the application. Tests register fakes.
struct Platform
{
    SecureStorage *secureStorage = nullptr;
    DeviceInfo *deviceInfo = nullptr;
    PlatformPaths *paths = nullptr;
    WindowControl *windowControl = nullptr;
    AppLifecycle *lifecycle = nullptr;
    DnsSd *dnsSd = nullptr; // none: the application runs without DNS-SD
    NetworkInterfaces *networkInterfaces = nullptr;
    Clipboard *clipboard = nullptr;
};

} // namespace tarvex::platform
