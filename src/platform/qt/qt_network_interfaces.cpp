#include "qt_network_interfaces.h"

#include <QNetworkInterface>

namespace tarvex::platform {

Result<QList<InterfaceAddresses>> QtNetworkInterfaces::list()
{
    QList<InterfaceAddresses> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        InterfaceAddresses entry{interface.name(), {}};
        for (const QNetworkAddressEntry &address : interface.addressEntries())
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4 << address.ip().toString();
        if (!entry.ipv4.isEmpty())
            result << entry;
    }
    return result;
}

} // namespace tarvex::platform
