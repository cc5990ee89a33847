#include "avahi_dns_sd.h"

#include "qt_avahi_poll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QHash>
#include <QLoggingCategory>

#include <map>
#include <vector>

namespace tarvex::platform {
namespace {

Q_LOGGING_CATEGORY(lcDnsSd, "tarvex.dnssd")

// Local name clashes are settled by renaming; past this many tries something else is wrong.
constexpr int kMaxRenames = 20;

template<auto Free> struct AvahiFree {
    template<typename T> void operator()(T *handle) const { Free(handle); }
};
using ClientPtr = std::unique_ptr<AvahiClient, AvahiFree<avahi_client_free>>;
using GroupPtr = std::unique_ptr<AvahiEntryGroup, AvahiFree<avahi_entry_group_free>>;
using BrowserPtr = std::unique_ptr<AvahiServiceBrowser, AvahiFree<avahi_service_browser_free>>;
using ResolverPtr = std::unique_ptr<AvahiServiceResolver, AvahiFree<avahi_service_resolver_free>>;
using StringListPtr = std::unique_ptr<AvahiStringList, AvahiFree<avahi_string_list_free>>;
using AvahiCharPtr = std::unique_ptr<char, AvahiFree<avahi_free>>;

using Attributes = QList<QPair<QString, QString>>;

QString avahiError(int error)
{
    return QString::fromUtf8(avahi_strerror(error));
}

QString clientError(AvahiClient *client)
{
    return avahiError(avahi_client_errno(client));
}

// avahi takes no domain as "the default one"; ours is empty then.
const char *domainOrNull(const QByteArray &domain)
{
    return domain.isEmpty() ? nullptr : domain.constData();
}

AvahiStringList *toStringList(const Attributes &attributes)
{
    AvahiStringList *list = nullptr;
    for (const auto &[key, value] : attributes)
        list =
            avahi_string_list_add_pair(list, key.toUtf8().constData(), value.toUtf8().constData());
    return list;
}

// A resolver hands its list over in record order (unlike a list built with
// avahi_string_list_add, which is kept last entry first).
Attributes parseTxt(AvahiStringList *txt)
{
    Attributes attributes;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        const QByteArray text(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                              qsizetype(avahi_string_list_get_size(item)));
        if (text.isEmpty())
            continue;
        const qsizetype equals = text.indexOf('=');
        if (equals < 0)
            attributes.append({QString::fromUtf8(text), QString()});
        else
            attributes.append(
                {QString::fromUtf8(text.left(equals)), QString::fromUtf8(text.mid(equals + 1))});
    }
    return attributes;
}

QString ipv4Text(const AvahiAddress *address)
{
    if (!address || address->proto != AVAHI_PROTO_INET)
        return {};
    char text[AVAHI_ADDRESS_STR_MAX];
    if (!avahi_address_snprint(text, sizeof text, address))
        return {};
    return QString::fromLatin1(text);
}

DnsSdService describe(const char *name, const char *type, const char *domain,
                      AvahiIfIndex interface, AvahiProtocol protocol)
{
    DnsSdService service;
    service.name = QString::fromUtf8(name);
    service.type = QString::fromUtf8(type);
    service.domain = QString::fromUtf8(domain);
    service.interfaceIndex = interface;
    service.protocol = protocol;
    return service;
}

} // namespace

class AvahiAnnouncement;

// One client of the daemon, shared by all that is made through it: avahi frees a client's
// groups, browsers and resolvers along with the client, so it has to outlive them.
class AvahiConnection
{
public:
    Status open();
    AvahiClient *client() const { return m_client.get(); }
    AvahiClientState state() const { return m_state; }
    bool failed() const { return m_state == AVAHI_CLIENT_FAILURE; }
    void watch(AvahiAnnouncement *announcement) { m_announcements.push_back(announcement); }
    void unwatch(AvahiAnnouncement *announcement) { std::erase(m_announcements, announcement); }

private:
    static void onState(AvahiClient *client, AvahiClientState state, void *self);

    QtAvahiPoll m_poll; // declared first: the client polls through it until freed
    ClientPtr m_client;
    AvahiClientState m_state = AVAHI_CLIENT_CONNECTING;
    std::vector<AvahiAnnouncement *> m_announcements;
};

Status AvahiConnection::open()
{
    int error = AVAHI_OK;
    m_client.reset(avahi_client_new(m_poll.poll(), AvahiClientFlags(0), onState, this, &error));
    if (!m_client)
        return Status::failure(
            QStringLiteral("The avahi daemon is not reachable: %1").arg(avahiError(error)));
    return Status::success();
}

class AvahiAnnouncement : public DnsSdAnnouncement
{
public:
    AvahiAnnouncement(std::shared_ptr<AvahiConnection> connection, DnsSdService service);
    ~AvahiAnnouncement() override;
    Status start();
    void onClientState(AvahiClientState state);

private:
    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self);
    Status publish();
    int addService();
    void rename();
    void republish();

    std::shared_ptr<AvahiConnection> m_connection; // declared first: released last
    DnsSdService m_service;
    QByteArray m_name;
    GroupPtr m_group;
};

AvahiAnnouncement::AvahiAnnouncement(std::shared_ptr<AvahiConnection> connection,
                                     DnsSdService service)
    : m_connection(std::move(connection)), m_service(std::move(service)),
      m_name(m_service.name.toUtf8())
{
    m_connection->watch(this);
}

AvahiAnnouncement::~AvahiAnnouncement()
{
    m_connection->unwatch(this);
}

Status AvahiAnnouncement::start()
{
    m_group.reset(avahi_entry_group_new(m_connection->client(), onGroupState, this));
    if (!m_group)
        return Status::failure(QStringLiteral("Cannot create an avahi entry group: %1")
                                   .arg(clientError(m_connection->client())));
    // While the host name is in dispute, records wait until the daemon runs again.
    if (m_connection->state() == AVAHI_CLIENT_S_COLLISION)
        return Status::success();
    return publish();
}

Status AvahiAnnouncement::publish()
{
    int error = addService();
    for (int renames = 0; error == AVAHI_ERR_COLLISION && renames < kMaxRenames; ++renames) {
        rename();
        error = addService();
    }
    if (error == AVAHI_OK)
        error = avahi_entry_group_commit(m_group.get());
    if (error != AVAHI_OK)
        return Status::failure(QStringLiteral("Cannot announce \"%1\": %2")
                                   .arg(QString::fromUtf8(m_name), avahiError(error)));
    return Status::success();
}

int AvahiAnnouncement::addService()
{
    const StringListPtr txt(toStringList(m_service.txt));
    const QByteArray type = m_service.type.toUtf8();
    const QByteArray domain = m_service.domain.toUtf8();
    return avahi_entry_group_add_service_strlst(
        m_group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), m_name.constData(),
        type.constData(), domainOrNull(domain), nullptr, m_service.port, txt.get());
}

void AvahiAnnouncement::rename()
{
    const AvahiCharPtr alternative(avahi_alternative_service_name(m_name.constData()));
    qCInfo(lcDnsSd).noquote() << QStringLiteral("The service name \"%1\" is taken; trying \"%2\".")
                                     .arg(QString::fromUtf8(m_name),
                                          QString::fromUtf8(alternative.get()));
    m_name = alternative.get();
}

void AvahiAnnouncement::republish()
{
    avahi_entry_group_reset(m_group.get());
    if (const Status published = publish(); !published)
        qCWarning(lcDnsSd).noquote() << published.error();
}

void AvahiAnnouncement::onGroupState(AvahiEntryGroup *, AvahiEntryGroupState state, void *self)
{
    auto *announcement = static_cast<AvahiAnnouncement *>(self);
    if (!announcement->m_group)
        return; // still inside avahi_entry_group_new
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another host on the network has this name.
        announcement->rename();
        announcement->republish();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("The announcement \"%1\" failed: %2")
                                            .arg(QString::fromUtf8(announcement->m_name),
                                                 clientError(announcement->m_connection->client()));
    }
}

// A host name change leaves the records naming the old host: drop them while the daemon
// registers, publish again once it runs.
void AvahiAnnouncement::onClientState(AvahiClientState state)
{
    if (!m_group)
        return;
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING)
        avahi_entry_group_reset(m_group.get());
    else if (state == AVAHI_CLIENT_S_RUNNING && avahi_entry_group_is_empty(m_group.get()) > 0)
        republish();
}

void AvahiConnection::onState(AvahiClient *client, AvahiClientState state, void *self)
{
    auto *connection = static_cast<AvahiConnection *>(self);
    connection->m_state = state;
    if (state == AVAHI_CLIENT_FAILURE)
        qCWarning(lcDnsSd).noquote()
            << QStringLiteral("Lost the avahi daemon: %1").arg(clientError(client));
    for (AvahiAnnouncement *announcement : connection->m_announcements)
        announcement->onClientState(state);
}

class AvahiBrowse : public DnsSdBrowse
{
public:
    explicit AvahiBrowse(std::shared_ptr<AvahiConnection> connection)
        : m_connection(std::move(connection))
    {
    }
    Status start(const QString &type);
    void resolve(const DnsSdService &service) override;

private:
    using Signal = void (DnsSdBrowse::*)(const DnsSdService &);
    static void onBrowse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char *name, const char *type,
                         const char *domain, AvahiLookupResultFlags, void *self);
    static void onResolve(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                          AvahiProtocol protocol, AvahiResolverEvent event, const char *name,
                          const char *type, const char *domain, const char *host,
                          const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                          AvahiLookupResultFlags, void *self);
    void post(Signal signal, DnsSdService service);
    static QString keyOf(const DnsSdService &service);

    std::shared_ptr<AvahiConnection> m_connection; // declared first: released last
    BrowserPtr m_browser;
    std::map<AvahiServiceResolver *, ResolverPtr> m_resolvers;
    QHash<QString, Attributes> m_resolvedTxt; // by keyOf()
};

Status AvahiBrowse::start(const QString &type)
{
    m_browser.reset(avahi_service_browser_new(m_connection->client(), AVAHI_IF_UNSPEC,
                                              AVAHI_PROTO_INET, type.toUtf8().constData(), nullptr,
                                              AvahiLookupFlags(0), onBrowse, this));
    if (!m_browser)
        return Status::failure(QStringLiteral("Cannot browse for %1: %2")
                                   .arg(type, clientError(m_connection->client())));
    return Status::success();
}

void AvahiBrowse::resolve(const DnsSdService &service)
{
    const QByteArray name = service.name.toUtf8();
    const QByteArray type = service.type.toUtf8();
    const QByteArray domain = service.domain.toUtf8();
    AvahiServiceResolver *resolver = avahi_service_resolver_new(
        m_connection->client(),
        service.interfaceIndex >= 0 ? service.interfaceIndex : AVAHI_IF_UNSPEC,
        service.protocol >= 0 ? service.protocol : AVAHI_PROTO_INET, name.constData(),
        type.constData(), domainOrNull(domain), AVAHI_PROTO_INET, AvahiLookupFlags(0), onResolve,
        this);
    if (!resolver) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("Cannot resolve \"%1\": %2")
                                            .arg(service.name, clientError(m_connection->client()));
        return;
    }
    m_resolvers.emplace(resolver, ResolverPtr(resolver));
}

void AvahiBrowse::onBrowse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char *name, const char *type,
                           const char *domain, AvahiLookupResultFlags, void *self)
{
    auto *browse = static_cast<AvahiBrowse *>(self);
    if (event == AVAHI_BROWSER_FAILURE) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("Browsing failed: %1")
                                            .arg(clientError(browse->m_connection->client()));
        return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    DnsSdService service = describe(name, type, domain, interface, protocol);
    if (event == AVAHI_BROWSER_NEW) {
        browse->post(&DnsSdBrowse::found, std::move(service));
        return;
    }
    service.txt = browse->m_resolvedTxt.take(keyOf(service));
    browse->post(&DnsSdBrowse::lost, std::move(service));
}

void AvahiBrowse::onResolve(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                            AvahiProtocol protocol, AvahiResolverEvent event, const char *name,
                            const char *type, const char *domain, const char *,
                            const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                            AvahiLookupResultFlags, void *self)
{
    auto *browse = static_cast<AvahiBrowse *>(self);
    if (event == AVAHI_RESOLVER_FOUND) {
        DnsSdService service = describe(name, type, domain, interface, protocol);
        service.port = port;
        service.txt = parseTxt(txt);
        if (const QString ip = ipv4Text(address); !ip.isEmpty())
            service.addresses.append(ip);
        browse->m_resolvedTxt.insert(keyOf(service), service.txt);
        browse->post(&DnsSdBrowse::resolved, std::move(service));
    }
    browse->m_resolvers.erase(resolver); // avahi allows freeing a resolver in its callback
}

// Signals leave through the event loop: a receiver may destroy this browse, which must not
// happen inside an avahi callback.
void AvahiBrowse::post(Signal signal, DnsSdService service)
{
    QMetaObject::invokeMethod(
        this,
        [this, signal, service = std::move(service)] {
            Q_EMIT(this->*signal)
            (service);
        },
        Qt::QueuedConnection);
}

// The same name can show up on several interfaces.
QString AvahiBrowse::keyOf(const DnsSdService &service)
{
    return QString::number(service.interfaceIndex) + QLatin1Char('\n') + service.name;
}

AvahiDnsSd::AvahiDnsSd() = default;
AvahiDnsSd::~AvahiDnsSd() = default;

Result<std::shared_ptr<AvahiConnection>> AvahiDnsSd::connection()
{
    if (m_connection && !m_connection->failed())
        return m_connection;
    m_connection.reset();
    auto connection = std::make_shared<AvahiConnection>();
    if (Status opened = connection->open(); !opened)
        return opened;
    m_connection = connection;
    return connection;
}

Result<std::unique_ptr<DnsSdAnnouncement>> AvahiDnsSd::announce(const DnsSdService &service)
{
    auto connection = this->connection();
    if (!connection)
        return connection.status();
    auto announcement = std::make_unique<AvahiAnnouncement>(connection.value(), service);
    if (Status started = announcement->start(); !started)
        return started;
    return std::unique_ptr<DnsSdAnnouncement>(std::move(announcement));
}

Result<std::unique_ptr<DnsSdBrowse>> AvahiDnsSd::browse(const QString &type)
{
    auto connection = this->connection();
    if (!connection)
        return connection.status();
    auto browse = std::make_unique<AvahiBrowse>(connection.value());
    if (Status started = browse->start(type); !started)
        return started;
    return std::unique_ptr<DnsSdBrowse>(std::move(browse));
}

} // namespace tarvex::platform
