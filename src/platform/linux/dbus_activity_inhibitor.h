#pragma once

#include "platform/activity_inhibitor.h"
#include "util/async.h"
#include "util/result.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace tarvex::platform {

struct DbusInhibitorDurations
{
    // The longest wait for one D-Bus call; a service that does not answer counts as absent.
    std::chrono::milliseconds callLimit{5000};
    // How long after the portal's answer a refusal from its back end may still arrive.
    std::chrono::milliseconds portalSettle{1000};
};

// The inhibitor of automatic suspend on a Linux desktop, through its D-Bus services: first
// the XDG desktop portal on the session bus (Inhibit with the suspend flag), else logind on
// the system bus (Inhibit "sleep" in "block" mode, held by the file descriptor it returns).
// The portal's hold lasts while the session bus connection does, that is until the process
// ends; logind's while this object keeps its descriptor open.
class DbusActivityInhibitor : public QObject, public ActivityInhibitor
{
    Q_OBJECT
public:
    static constexpr quint32 kPortalSuspendFlag = 4;

    DbusActivityInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                          QString applicationName, DbusInhibitorDurations durations = {});
    ~DbusActivityInhibitor() override;

    QCoro::Task<bool> begin(QString reason) override;

    // Which service granted the hold, if any.
    enum class Holder { none, portal, logind };
    Holder holder() const { return m_holder; }

private Q_SLOTS:
    void onPortalResponse(uint response, const QVariantMap &results);

private:
    QCoro::Task<Status> inhibitThroughPortal(QString reason);
    QCoro::Task<Status> inhibitThroughLogind(QString reason);
    void followPortalRequest(const QString &path);
    QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message);

    QDBusConnection m_sessionBus;
    QDBusConnection m_systemBus;
    QString m_applicationName;
    DbusInhibitorDurations m_durations;
    Holder m_holder = Holder::none;
    QString m_requestPath; // the portal request whose Response is followed
    std::shared_ptr<OneShot<uint>> m_portalResponse;
    QDBusUnixFileDescriptor m_logindHold; // closing it ends logind's hold
};

} // namespace tarvex::platform
