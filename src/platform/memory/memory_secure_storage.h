#pragma once

#include "platform/secure_storage.h"

#include <QMap>

namespace tarvex::platform {

// A keychain in this process's memory, for tests, benchmarks and the headless peer. Switched
// off, every read and write fails as on a system without a keychain.
class MemorySecureStorage : public SecureStorage
{
public:
    explicit MemorySecureStorage(bool available = true) : m_available(available) {}

    QCoro::Task<Result<std::optional<QString>>> read(QString name) override;
    QCoro::Task<Status> write(QString name, QString value) override;

    void setAvailable(bool available) { m_available = available; }
    // The entry's text, empty when there is none; insert() puts one in without counting a write.
    QString value(const QString &name) const { return m_entries.value(name); }
    void insert(const QString &name, const QString &value) { m_entries.insert(name, value); }
    // The writes that succeeded.
    int writes() const { return m_writes; }

private:
    bool m_available;
    QMap<QString, QString> m_entries;
    int m_writes = 0;
};

} // namespace tarvex::platform
