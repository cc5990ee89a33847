#include "fakes.h"

namespace tarvex::test {

QCoro::Task<Result<std::optional<QString>>> FakeSecureStorage::read(QString name)
{
    using R = Result<std::optional<QString>>;
    if (!available)
        co_return R::failure(QStringLiteral("no keychain"));
    if (!entries.contains(name))
        co_return std::optional<QString>();
    co_return std::optional<QString>(entries.value(name));
}

QCoro::Task<Status> FakeSecureStorage::write(QString name, QString value)
{
    if (!available)
        co_return Status::failure(QStringLiteral("no keychain"));
    ++writes;
    entries.insert(name, value);
    co_return Status::success();
}

Result<QString> FakeDeviceInfo::computerName()
{
    if (fails)
        return Result<QString>::failure(QStringLiteral("no device information"));
    return name;
}

} // namespace tarvex::test
