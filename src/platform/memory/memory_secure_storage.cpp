#include "memory_secure_storage.h"

namespace tarvex::platform {

namespace {
const QString kUnavailable = QStringLiteral("no keychain");
}

QCoro::Task<Result<std::optional<QString>>> MemorySecureStorage::read(QString name)
{
    using R = Result<std::optional<QString>>;
    if (!m_available)
        co_return R::failure(kUnavailable);
    if (!m_entries.contains(name))
        co_return R(std::optional<QString>());
    co_return R(std::optional<QString>(m_entries.value(name)));
}

QCoro::Task<Status> MemorySecureStorage::write(QString name, QString value)
{
    if (!m_available)
        co_return Status::failure(kUnavailable);
    ++m_writes;
    m_entries.insert(name, value);
    co_return Status::success();
}

} // namespace tarvex::platform
