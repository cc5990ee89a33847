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
struct Platform;
}

// What every screen's view model is made with: the shared state (and through it the
// services), the router, the notices and the platform the host registered, whose optional
// parts screens check before use. All outlive every screen.
struct ScreenContext
{
    AppProviders *providers = nullptr;
    AppRouter *router = nullptr;
    Notices *notices = nullptr;
    const platform::Platform *platform = nullptr;
    SaveFolderOpener *folderOpener = nullptr;
    BundledDocs *docs = nullptr;
    // The pairing service, made on first use and kept for the whole run.
    std::function<PairingService &()> pairingService;
};

} // namespace tarvex
