#include "linux_device_info.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

namespace tarvex::platform {

LinuxDeviceInfo::LinuxDeviceInfo(QString machineInfoPath)
    : m_machineInfoPath(std::move(machineInfoPath))
{
}

Result<QString> LinuxDeviceInfo::computerName()
{
    QFile file(m_machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        static const QRegularExpression line(QStringLiteral("^PRETTY_HOSTNAME=(.*)$"),
                                             QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(file.readAll()));
        QString name = match.captured(1).trimmed();
        if (name.size() >= 2 && (name.startsWith(QLatin1Char('"')) || name.startsWith(QLatin1Char('\''))))
            name = name.mid(1, name.size() - 2);
        if (!name.isEmpty())
            return name;
    }
    const QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        return Result<QString>::failure(QStringLiteral("The system reports no host name."));
    return host;
}

} // namespace tarvex::platform
