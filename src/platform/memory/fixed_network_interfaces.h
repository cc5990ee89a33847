#pragma once

#include "platform/network_interfaces.h"

namespace tarvex::platform {

// A list of interfaces given in advance (none at first), or a failure to list them.
class FixedNetworkInterfaces : public NetworkInterfaces
{
public:
    Result<QList<InterfaceAddresses>> list() override
    {
        if (!m_error.isEmpty())
            return Result<QList<InterfaceAddresses>>::failure(m_error);
        return m_interfaces;
    }

    void setInterfaces(QList<InterfaceAddresses> interfaces) { m_interfaces = std::move(interfaces); }
    // Makes list() fail with this error (empty: it succeeds again).
    void failWith(QString error) { m_error = std::move(error); }

private:
    QList<InterfaceAddresses> m_interfaces;
    QString m_error;
};

} // namespace tarvex::platform
