#pragma once

#include "util/result.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvex::platform {

// One network interface with its IPv4 addresses (dotted), in the order the system lists them.
struct InterfaceAddresses
{
    QString name;
    QStringList ipv4;
};

class NetworkInterfaces
{
public:
    virtual ~NetworkInterfaces() = default;
    virtual Result<QList<InterfaceAddresses>> list() = 0;
};

} // namespace tarvex::platform
