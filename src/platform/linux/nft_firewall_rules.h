#pragma once

#include "platform/firewall_rules.h"

namespace tarvex::platform {

// nftables' rule set, from "nft list ruleset" (which most systems allow only to root).
class NftFirewallRules : public FirewallRules
{
public:
    QCoro::Task<Result<QString>> read() override;
};

} // namespace tarvex::platform
