#pragma once

#include "app_lifecycle.h"
#include "autostart.h"
#include "clipboard.h"
#include "desktop.h"
#include "device_info.h"
#include "dns_sd.h"
#include "firewall_rules.h"
#include "network_interfaces.h"
#include "notifications.h"
#include "platform_paths.h"
#include "secure_storage.h"
#include "status_icon.h"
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
    // For the screens; none: the screens go without (no picker, nothing opened, light theme).
    FolderPicker *folderPicker = nullptr;
    UrlOpener *urlOpener = nullptr;
    ColorScheme *colorScheme = nullptr;
    // None: no status icon, no desktop notifications, no start at login.
    StatusIcon *statusIcon = nullptr;
    Notifications *notifications = nullptr;
    Autostart *autostart = nullptr;
    FirewallRules *firewallRules = nullptr; // none: the diagnosis cannot read the firewall
    // None: "フォルダを表示" opens the file's folder instead.
    FileManager *fileManager = nullptr;
};

} // namespace tarvex::platform
