#pragma once

#include <functional>

namespace tarvex {

class AppProviders;
class AppRouter;
class Notices;
class SaveFolderOpener;
class BundledDocs;
class PairingService;

namespace platform {
class PlatformPaths;
class FolderPicker;
class UrlOpener;
class Autostart;
class StatusIcon;
class NetworkInterfaces;
class FirewallRules;
}

// What every screen's view model is made with: the shared state, the router, the notices and
// the desktop services. All outlive every screen.
struct ScreenContext
{
    AppProviders *providers = nullptr;
    AppRouter *router = nullptr;
    Notices *notices = nullptr;
    platform::FolderPicker *folderPicker = nullptr;
    platform::UrlOpener *urlOpener = nullptr;
    SaveFolderOpener *folderOpener = nullptr;
    BundledDocs *docs = nullptr;
    // The pairing service, made on first use and kept for the whole run.
    std::function<PairingService &()> pairingService;
    platform::PlatformPaths *paths = nullptr; // where folders are zipped before sending
    // None: no start at login, no status icon (closing the window always ends the program).
    platform::Autostart *autostart = nullptr;
    platform::StatusIcon *statusIcon = nullptr;
    // What the discovery diagnosis reads; without firewall rules that check says so.
    platform::NetworkInterfaces *networkInterfaces = nullptr;
    platform::FirewallRules *firewallRules = nullptr;
};

} // namespace tarvex
