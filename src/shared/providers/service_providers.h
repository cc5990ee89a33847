#pragma once

namespace tarvex {

class LocalDbService;
class CryptoService;
class ClipboardWatcher;
class DeviceIdentity;
class ConnectionService;
class NetworkScanner;
class PairingRepository;
class FileTransferService;
class ClipboardRepository;
class ClipboardSyncService;
class BackgroundService;
class ShareReceiver;

// The long-lived services handed to the screens, in the order start-up binds them. Screens
// never create services; they reach these very instances.
struct ServiceProviders
{
    LocalDbService *localDbService = nullptr;
    CryptoService *cryptoService = nullptr;
    ClipboardWatcher *clipboardWatcher = nullptr;
    DeviceIdentity *deviceIdentity = nullptr;
    ConnectionService *connectionService = nullptr;
    NetworkScanner *networkScanner = nullptr;
    PairingRepository *pairingRepository = nullptr;
    FileTransferService *fileTransferService = nullptr;
    ClipboardRepository *clipboardRepository = nullptr;
    ClipboardSyncService *clipboardSyncService = nullptr;
    BackgroundService *backgroundService = nullptr;
    ShareReceiver *shareReceiver = nullptr;
};

} // namespace tarvex
