#include "dbus_activity_inhibitor.h"

#include "dbus_call.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

Q_LOGGING_CATEGORY(lcInhibitor, "tarvex.platform.inhibit")

namespace tarvex::platform {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

QString callError(const QDBusMessage &reply)
{
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

QString notConnected(const QDBusConnection &bus, const char *which)
{
    const QString error = bus.lastError().message();
    return QStringLiteral("no %1 bus").arg(QLatin1String(which))
           + (error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(error));
}

} // namespace

DbusActivityInhibitor::DbusActivityInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                                             QString applicationName, DbusInhibitorDurations durations)
    : m_sessionBus(std::move(sessionBus)), m_systemBus(std::move(systemBus)),
      m_applicationName(std::move(applicationName)), m_durations(durations)
{
}

DbusActivityInhibitor::~DbusActivityInhibitor()
{
    followPortalRequest(QString());
}

QCoro::Task<bool> DbusActivityInhibitor::begin(QString reason)
{
    QPointer<DbusActivityInhibitor> self(this);
    const Status portal = co_await inhibitThroughPortal(reason);
    if (!self)
        co_return false;
    if (portal) {
        m_holder = Holder::portal;
        qCInfo(lcInhibitor) << "suspend inhibited through the desktop portal";
        co_return true;
    }
    const Status logind = co_await inhibitThroughLogind(reason);
    if (!self)
        co_return false;
    if (logind) {
        m_holder = Holder::logind;
        qCInfo(lcInhibitor) << "suspend inhibited through logind";
        co_return true;
    }
    qCWarning(lcInhibitor).noquote() << QStringLiteral("スリープ抑止を開始できませんでした: ")
                                            + QStringLiteral("portal: %1; logind: %2")
                                                  .arg(portal.error(), logind.error());
    co_return false;
}

// The portal answers the call at once with the path of a request object; a back end that
// cannot inhibit reports that afterwards as a non-zero Response on that object. So the
// Response is followed from before the call (its path is known from our token) and awaited
// for a short while after the answer.
QCoro::Task<Status> DbusActivityInhibitor::inhibitThroughPortal(QString reason)
{
    if (!m_sessionBus.isConnected())
        co_return Status::failure(notConnected(m_sessionBus, "session"));
    QPointer<DbusActivityInhibitor> self(this);
    const QString token = QStringLiteral("tarvex%1").arg(QRandomGenerator::global()->generate());
    QString sender = m_sessionBus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    m_portalResponse = std::make_shared<OneShot<uint>>();
    const std::shared_ptr<OneShot<uint>> response = m_portalResponse;
    followPortalRequest(kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token);

    QDBusMessage message =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"));
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("reason"), reason}};
    message << QString() << uint(kPortalSuspendFlag) << options;
    const QDBusMessage reply = co_await call(m_sessionBus, message);
    if (!self)
        co_return Status::failure(QStringLiteral("gone"));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        followPortalRequest(QString());
        co_return Status::failure(callError(reply));
    }
    // Portals before version 0.9 choose the path themselves.
    const QString handle = qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
    if (!handle.isEmpty() && handle != m_requestPath)
        followPortalRequest(handle);

    // No Response within the settle time counts as success (0), as a Response of 0 does.
    QTimer settle;
    settle.setSingleShot(true);
    QObject::connect(&settle, &QTimer::timeout, [response] { response->complete(0); });
    settle.start(m_durations.portalSettle);
    const uint answer = co_await response->wait();
    if (!self)
        co_return Status::failure(QStringLiteral("gone"));
    if (answer != 0) {
        followPortalRequest(QString());
        co_return Status::failure(QStringLiteral("the portal's back end refused (response %1)").arg(answer));
    }
    co_return Status::success();
}

QCoro::Task<Status> DbusActivityInhibitor::inhibitThroughLogind(QString reason)
{
    if (!m_systemBus.isConnected())
        co_return Status::failure(notConnected(m_systemBus, "system"));
    QPointer<DbusActivityInhibitor> self(this);
    QDBusMessage message =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    message << QStringLiteral("sleep") << m_applicationName << reason << QStringLiteral("block");
    const QDBusMessage reply = co_await call(m_systemBus, message);
    if (!self)
        co_return Status::failure(QStringLiteral("gone"));
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return Status::failure(callError(reply));
    const QDBusUnixFileDescriptor hold = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
    if (!hold.isValid())
        co_return Status::failure(QStringLiteral("logind answered without a file descriptor"));
    m_logindHold = hold;
    co_return Status::success();
}

// Follows the Response of the portal request at path (none: stops following).
void DbusActivityInhibitor::followPortalRequest(const QString &path)
{
    const QString name = QStringLiteral("Response");
    if (!m_requestPath.isEmpty())
        m_sessionBus.disconnect(kPortalService, m_requestPath, kPortalRequest, name, this,
                                SLOT(onPortalResponse(uint, QVariantMap)));
    m_requestPath = path;
    if (!path.isEmpty())
        m_sessionBus.connect(kPortalService, path, kPortalRequest, name, this,
                             SLOT(onPortalResponse(uint, QVariantMap)));
}

void DbusActivityInhibitor::onPortalResponse(uint response, const QVariantMap &)
{
    if (m_portalResponse)
        m_portalResponse->complete(response);
}

// One call under the time limit; the reply is an error message when it failed or timed out.
// The watcher lives apart from this coroutine, so an object gone mid-call leaves nothing behind.
QCoro::Task<QDBusMessage> DbusActivityInhibitor::call(QDBusConnection bus, QDBusMessage message)
{
    return dbusCall(std::move(bus), std::move(message), m_durations.callLimit);
}

} // namespace tarvex::platform
