#include "qt_desktop.h"

#include "util/async.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QPointer>
#include <QWindow>

#include <memory>

namespace tarvex::platform {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
} // namespace

QuickFolderPicker::QuickFolderPicker(QQmlEngine *engine, QWindow *parentWindow)
    : m_engine(engine), m_window(parentWindow)
{
}

namespace {

// Shows one of Qt Quick's dialogs (the desktop's own where the platform theme has one) over the
// window and waits for it: the dialog after an accept, nothing after a cancel.
QCoro::Task<std::unique_ptr<QObject>> runDialog(QPointer<QQmlEngine> engine, QPointer<QWindow> window,
                                                QByteArray qml)
{
    if (!engine)
        co_return std::unique_ptr<QObject>();
    QQmlComponent component(engine);
    component.setData(qml, QUrl());
    std::unique_ptr<QObject> dialog(component.create());
    if (!dialog)
        co_return std::unique_ptr<QObject>();
    if (window)
        dialog->setProperty("parentWindow", QVariant::fromValue(window.data()));
    DialogAnswer answer;
    QObject::connect(dialog.get(), SIGNAL(accepted()), &answer, SLOT(accept()));
    QObject::connect(dialog.get(), SIGNAL(rejected()), &answer, SLOT(reject()));
    QMetaObject::invokeMethod(dialog.get(), "open");
    if (!co_await answer.result.wait())
        co_return std::unique_ptr<QObject>();
    co_return std::move(dialog);
}

} // namespace

QCoro::Task<std::optional<QString>> QuickFolderPicker::pickFolder()
{
    const std::unique_ptr<QObject> dialog =
        co_await runDialog(m_engine, m_window, "import QtQuick.Dialogs\nFolderDialog {}");
    if (!dialog)
        co_return std::nullopt;
    const QUrl folder = dialog->property("selectedFolder").toUrl();
    if (!folder.isLocalFile())
        co_return std::nullopt;
    co_return folder.toLocalFile();
}

QCoro::Task<std::optional<QStringList>> QuickFolderPicker::pickFiles()
{
    const std::unique_ptr<QObject> dialog = co_await runDialog(
        m_engine, m_window, "import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.OpenFiles }");
    if (!dialog)
        co_return std::nullopt;
    QStringList paths; // only files with a local path can be sent
    for (const QUrl &url : dialog->property("selectedFiles").value<QList<QUrl>>())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    co_return paths;
}

bool DesktopUrlOpener::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

PortalColorScheme::PortalColorScheme(QObject *parent) : ColorScheme(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError())
            apply(reply.value().variant());
        call->deleteLater();
    });
}

void PortalColorScheme::onSettingChanged(const QString &group, const QString &key,
                                         const QDBusVariant &value)
{
    if (group == kAppearance && key == kColorScheme)
        apply(value.variant());
}

void PortalColorScheme::apply(const QVariant &value)
{
    // Read wraps the value in one more variant than SettingChanged does.
    QVariant inner = value;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    const bool dark = inner.toUInt() == 1;
    if (dark != m_dark) {
        m_dark = dark;
        Q_EMIT changed();
    }
}

} // namespace tarvex::platform
