#pragma once

#include "util/result.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tarvex::platform {

// One text entry by name in the system keychain.
class SecureStorage
{
public:
    virtual ~SecureStorage() = default;
    // The entry's text, nothing when there is no such entry, or a failure when the keychain
    // cannot be used.
    virtual QCoro::Task<Result<std::optional<QString>>> read(QString name) = 0;
    virtual QCoro::Task<Status> write(QString name, QString value) = 0;
};

} // namespace tarvex::platform
