#pragma once

#include "platform/device_info.h"

namespace tarvex::platform {

// A computer name given in advance, or a failure to find one.
class FixedDeviceInfo : public DeviceInfo
{
public:
    explicit FixedDeviceInfo(QString name) : m_name(std::move(name)) {}

    Result<QString> computerName() override
    {
        if (!m_error.isEmpty())
            return Result<QString>::failure(m_error);
        return m_name;
    }

    void setName(QString name) { m_name = std::move(name); }
    // Makes computerName() fail with this error (empty: it succeeds again).
    void failWith(QString error) { m_error = std::move(error); }

private:
    QString m_name;
    QString m_error;
};

} // namespace tarvex::platform
