#pragma once

#include "platform/secure_storage.h"

#include <chrono>

namespace tarvex::platform {

// The system keychain through QtKeychain (the Secret Service on Linux, the Keychain on macOS).
// A keychain that does not answer within the limit counts as unavailable.
class QtKeychainStorage : public SecureStorage
{
public:
    explicit QtKeychainStorage(QString service,
                               std::chrono::milliseconds answerLimit = std::chrono::seconds(10));
    QCoro::Task<Result<std::optional<QString>>> read(QString name) override;
    QCoro::Task<Status> write(QString name, QString value) override;

private:
    QString m_service;
    std::chrono::milliseconds m_answerLimit;
};

} // namespace tarvex::platform
