#include "portal_file_chooser.h"

#include "dbus_call.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QUrl>
#include <QWindow>

#include <memory>

Q_LOGGING_CATEGORY(lcPortalChooser, "tarvex.pickers.portal")

namespace tarvex::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

enum : uint { kChosen = 0, kCancelled = 1 };

// Where the portal will put the request: known before the call, so that a Response sent
// before the call's reply arrives is not missed.
QString requestPath(const QDBusConnection &bus, const QString &token)
{
    QString sender = bus.baseService().mid(1); // ":1.42" -> "1_42"
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

QString parentWindowId(QWindow *window)
{
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return QString();
    return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

bool listen(QDBusConnection &bus, const QString &path, PortalResponse *receiver)
{
    // Any sender: the path holds our own bus name and token, and the portal's well-known name
    // would make Qt ask for its owner synchronously.
    return bus.connect(QString(), path, kRequestInterface, QStringLiteral("Response"), receiver,
                       SLOT(onResponse(uint,QVariantMap)));
}

} // namespace

PortalFileChooser::PortalFileChooser(QDBusConnection bus, QWindow *window)
    : PortalFileChooser(std::move(bus), window, Durations())
{
}

PortalFileChooser::PortalFileChooser(QDBusConnection bus, QWindow *window, Durations durations)
    : m_bus(std::move(bus)), m_window(window), m_durations(durations)
{
}

QCoro::Task<Pick<QString>> PortalFileChooser::pickFolder()
{
    const Pick<QStringList> pick = co_await choose(true);
    if (pick.outcome != PickOutcome::picked)
        co_return Pick<QString>{pick.outcome, QString()};
    if (pick.value.isEmpty()) // a folder without a local path cannot be a save folder
        co_return Pick<QString>::cancelled();
    co_return Pick<QString>::chosen(pick.value.constFirst());
}

QCoro::Task<Pick<QStringList>> PortalFileChooser::pickFiles()
{
    co_return co_await choose(false);
}

QCoro::Task<Pick<QStringList>> PortalFileChooser::choose(bool folder)
{
    static int requests = 0;
    QDBusConnection bus = m_bus;
    const Durations durations = m_durations;
    if (!bus.isConnected())
        co_return Pick<QStringList>::unavailable();

    const QString token = QStringLiteral("tarvex%1").arg(++requests);
    QString path = requestPath(bus, token);
    auto response = std::make_unique<PortalResponse>();
    listen(bus, path, response.get());
    QDBusServiceWatcher watcher(kService, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, SIGNAL(serviceUnregistered(QString)), response.get(), SLOT(onPortalGone()));

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("OpenFile"));
    QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("modal"), true}};
    options.insert(folder ? QStringLiteral("directory") : QStringLiteral("multiple"), true);
    options.insert(QStringLiteral("accept_label"), folder ? QStringLiteral("選択") : QStringLiteral("開く"));
    call << parentWindowId(m_window) << (folder ? QStringLiteral("フォルダを選択") : QStringLiteral("ファイルを選択"))
         << options;
    QElapsedTimer sinceCall;
    sinceCall.start();
    const QDBusMessage reply = co_await dbusCall(bus, call, durations.callLimit);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCInfo(lcPortalChooser).noquote() << QStringLiteral("ポータルのファイル選択を使えません: ") + reply.errorMessage();
        co_return Pick<QStringList>::unavailable();
    }
    // Older portals choose the request path themselves and ignore the token.
    const QString handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (handle != path && !response->result.isCompleted()) {
        bus.disconnect(QString(), path, kRequestInterface, QStringLiteral("Response"), response.get(),
                       SLOT(onResponse(uint,QVariantMap)));
        path = handle;
        listen(bus, path, response.get());
    }
    const auto [code, results] = co_await response->result.wait();
    if (code == PortalResponse::kPortalGone) {
        qCWarning(lcPortalChooser).noquote() << QStringLiteral("ファイル選択中にポータルが終了しました");
        co_return Pick<QStringList>::unavailable();
    }
    const Pick<QStringList> pick = fromResponse(code, results);
    if (pick.outcome != PickOutcome::unavailable)
        co_return pick;
    if (std::chrono::milliseconds(sinceCall.elapsed()) >= durations.unshownLimit) // a person closed it
        co_return Pick<QStringList>::cancelled();
    qCInfo(lcPortalChooser).noquote() << QStringLiteral("ポータルのファイル選択ダイアログが表示されませんでした (応答 %1)").arg(code);
    co_return pick;
}

Pick<QStringList> PortalFileChooser::fromResponse(uint response, const QVariantMap &results)
{
    switch (response) {
    case kChosen: {
        QStringList paths;
        for (const QString &uri : results.value(QStringLiteral("uris")).toStringList()) {
            const QUrl url(uri, QUrl::StrictMode);
            if (url.isLocalFile())
                paths << url.toLocalFile();
        }
        return Pick<QStringList>::chosen(paths);
    }
    case kCancelled:
        return Pick<QStringList>::cancelled();
    default: // 2: ended some other way, which includes a back end that could not show it
        return Pick<QStringList>::unavailable();
    }
}

} // namespace tarvex::platform
