#pragma once

#include "platform/dns_sd.h"

#include <memory>

namespace tarvex::platform {

class AvahiConnection;

// DNS-SD through the avahi daemon (over the D-Bus system bus), IPv4 only. Connects on first use
// and again after the daemon went away; without a daemon, announce() and browse() fail. All avahi
// callbacks run on the event loop of the thread that uses this object.
class AvahiDnsSd : public DnsSd
{
public:
    AvahiDnsSd();
    ~AvahiDnsSd() override;

    Result<std::unique_ptr<DnsSdAnnouncement>> announce(const DnsSdService &service) override;
    Result<std::unique_ptr<DnsSdBrowse>> browse(const QString &type) override;

private:
    Result<std::shared_ptr<AvahiConnection>> connection();

    std::shared_ptr<AvahiConnection> m_connection;
};

} // namespace tarvex::platform
