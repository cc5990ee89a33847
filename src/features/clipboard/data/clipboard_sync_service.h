#pragma once

#include <QCoroTask>

namespace tarvex {

class ClipboardRepository;
class ClipboardWatcher;
class ConnectionService;
class LocalDbService;
class PairingRepository;

// Clipboard mirroring. Placeholder until clipboard sharing is built: it keeps the background
// flag start-up sets and has the operations resume calls.
class ClipboardSyncService
{
public:
    ClipboardSyncService(ConnectionService &connections, LocalDbService &store,
                         PairingRepository &pairing, ClipboardRepository &history,
                         ClipboardWatcher &watcher)
        : m_connections(connections), m_store(store), m_pairing(pairing), m_history(history),
          m_watcher(watcher)
    {
    }

    void start() { m_started = true; }
    bool isStarted() const { return m_started; }
    bool inBackground = false;
    QCoro::Task<void> applyPendingRemote() { co_return; }

private:
    [[maybe_unused]] ConnectionService &m_connections;
    [[maybe_unused]] LocalDbService &m_store;
    [[maybe_unused]] PairingRepository &m_pairing;
    [[maybe_unused]] ClipboardRepository &m_history;
    [[maybe_unused]] ClipboardWatcher &m_watcher;
    bool m_started = false;
};

} // namespace tarvex
