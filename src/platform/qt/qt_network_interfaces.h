#pragma once

#include "platform/network_interfaces.h"

namespace tarvex::platform {

// The interfaces that are up, as Qt lists them.
class QtNetworkInterfaces : public NetworkInterfaces
{
public:
    Result<QList<InterfaceAddresses>> list() override;
};

} // namespace tarvex::platform
