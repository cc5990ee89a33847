#pragma once

#include "util/result.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarvex::platform {

// One DNS-SD service: what is announced, or what a browse found or resolved.
struct DnsSdService
{
    QString name;   // the instance name
    QString type;   // for example "_tarvex._udp"
    QString domain; // "local" when empty
    quint16 port = 0;
    QList<QPair<QString, QString>> txt; // attributes in order; filled when announced or resolved
    QStringList addresses;              // IPv4 host addresses, filled when resolved
    // Where the browse saw it; handed back unchanged to resolve().
    int interfaceIndex = -1;
    int protocol = -1;

    QString attribute(const QString &key) const
    {
        for (const auto &[k, v] : txt)
            if (k == key)
                return v;
        return {};
    }
    bool hasAttribute(const QString &key) const
    {
        for (const auto &pair : txt)
            if (pair.first == key)
                return true;
        return false;
    }
};

// A running announcement; destroying it withdraws the service.
class DnsSdAnnouncement
{
public:
    virtual ~DnsSdAnnouncement() = default;
};

// A running browse for one service type; destroying it stops browsing and any resolve.
class DnsSdBrowse : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Asks for the host addresses and attributes of a found service; the answer comes as
    // resolved() (or never, when the service does not answer).
    virtual void resolve(const tarvex::platform::DnsSdService &service) = 0;

Q_SIGNALS:
    void found(const tarvex::platform::DnsSdService &service);
    void resolved(const tarvex::platform::DnsSdService &service);
    // A service went away; carries the attributes last resolved for it, if any.
    void lost(const tarvex::platform::DnsSdService &service);
};

// The system's DNS-SD service (avahi on Linux). Failures come back as values.
class DnsSd
{
public:
    virtual ~DnsSd() = default;
    virtual Result<std::unique_ptr<DnsSdAnnouncement>> announce(const DnsSdService &service) = 0;
    virtual Result<std::unique_ptr<DnsSdBrowse>> browse(const QString &type) = 0;
};

} // namespace tarvex::platform
