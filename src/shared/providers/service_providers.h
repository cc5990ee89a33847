#pragma once

#include <stdexcept>
#include <string>

namespace tarvex {

// Raised when a provider is read that start-up did not give its value: a programming error.
class ProviderMissing : public std::logic_error
{
public:
    explicit ProviderMissing(const char *provider)
        : std::logic_error(std::string(provider) + " は起動ルーチン (main) で値を与える必要があります")
    {
    }
};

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

    // The value of a provider, or ProviderMissing with its name when start-up gave none.
    template<typename T>
    static T &require(T *value, const char *provider)
    {
        if (!value)
            throw ProviderMissing(provider);
        return *value;
    }
    LocalDbService &localDb() const { return require(localDbService, "localDbServiceProvider"); }
    DeviceIdentity &identity() const { return require(deviceIdentity, "deviceIdentityProvider"); }
    ConnectionService &connections() const
    {
        return require(connectionService, "connectionServiceProvider");
    }
    PairingRepository &pairing() const { return require(pairingRepository, "pairingRepositoryProvider"); }
    FileTransferService &transfers() const
    {
        return require(fileTransferService, "fileTransferServiceProvider");
    }
    NetworkScanner &scanner() const { return require(networkScanner, "networkScannerProvider"); }
    ClipboardRepository &clipboardHistory() const
    {
        return require(clipboardRepository, "clipboardRepositoryProvider");
    }
    ClipboardSyncService &clipboardSync() const
    {
        return require(clipboardSyncService, "clipboardSyncServiceProvider");
    }
};

} // namespace tarvex
