#pragma once

#include "platform/device_info.h"

namespace tarvex::platform {

// The computer's name on Linux: the pretty host name set with hostnamectl (PRETTY_HOSTNAME in
// /etc/machine-info), else the host name.
class LinuxDeviceInfo : public DeviceInfo
{
public:
    explicit LinuxDeviceInfo(QString machineInfoPath = QStringLiteral("/etc/machine-info"));
    Result<QString> computerName() override;

private:
    QString m_machineInfoPath;
};

} // namespace tarvex::platform
