#pragma once

#include <QCoroTask>

namespace tarvex {

class ConnectionService;
class LocalDbService;

// File transfer. Placeholder until transfers are built: init and dispose only.
class FileTransferService
{
public:
    FileTransferService(ConnectionService &connections, LocalDbService &store)
        : m_connections(connections), m_store(store)
    {
    }

    void init() { m_initialized = true; }
    QCoro::Task<void> dispose() { co_return; }

private:
    [[maybe_unused]] ConnectionService &m_connections;
    [[maybe_unused]] LocalDbService &m_store;
    bool m_initialized = false;
};

} // namespace tarvex
