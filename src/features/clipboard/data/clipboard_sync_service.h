#pragma once

#include "clipboard_watcher.h"
#include "shared/models/network_models.h"
#include "util/result.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <optional>

namespace tarvex {

class ClipboardRepository;
class ConnectionService;
class LocalDbService;
class PairingRepository;

struct ClipboardSyncConfig
{
    // The second write of a value held while in the background, after resuming.
    std::chrono::milliseconds secondWriteDelay{800};
};

// Mirrors the clipboard between this device and its connected peers: the watcher's changes
// are recorded and broadcast as "CLIPBOARD_SYNC", the peers' values written to the clipboard
// and recorded under the sender's name. The setting "auto_sync" (default on) switches the
// automatic part; a manual sync always sends.
class ClipboardSyncService : public QObject
{
    Q_OBJECT
public:
    ClipboardSyncService(ConnectionService &connections, LocalDbService &store,
                         PairingRepository &pairing, ClipboardRepository &history,
                         ClipboardWatcher &watcher);
    ClipboardSyncService(ConnectionService &connections, LocalDbService &store,
                         PairingRepository &pairing, ClipboardRepository &history,
                         ClipboardWatcher &watcher, ClipboardSyncConfig config);

    // Starts the watcher and listens to it and to the peers. A second call does nothing.
    void start();
    bool isStarted() const { return m_started; }

    // What a manual sync did: the contents a password manager marks secret are never sent.
    enum class ManualSync { done, secretWithheld };
    // Sends the clipboard's text, or its image when it has no text, to every connected peer
    // now, whatever "auto_sync" says. Never fails towards the caller (failures are logged).
    QCoro::Task<ManualSync> manualSync();
    // Writes the peer's value held while in the background again: at once, and once more a
    // moment later (some systems take the clipboard back while the window comes up).
    QCoro::Task<void> applyPendingRemote();

    // Set while the application is in the background; peers' values are then held (and, where
    // the clipboard follows the window's focus, not written until it comes back).
    bool inBackground = false;
    const std::optional<ClipboardChange> &pendingRemote() const { return m_pendingRemote; }

    // The message as it goes on the wire: "type", then "payload" with "contentType",
    // "content" and, only when there is one, "mimeType".
    static Json syncMessage(const ClipboardChange &change);

Q_SIGNALS:
    // A peer's value has been handled (written and recorded, or dropped); for observers.
    void remoteHandled();

private:
    bool autoSync() const;
    QCoro::Task<void> onLocalChange(ClipboardChange change);
    QCoro::Task<Status> sendChange(ClipboardChange change);
    QCoro::Task<void> onRemote(PeerMessage message);
    QCoro::Task<Status> applyToClipboard(ClipboardChange change);

    ConnectionService &m_connections;
    LocalDbService &m_store;
    PairingRepository &m_pairing;
    ClipboardRepository &m_history;
    ClipboardWatcher &m_watcher;
    ClipboardSyncConfig m_config;
    bool m_started = false;
    std::optional<ClipboardChange> m_pendingRemote;
};

} // namespace tarvex
