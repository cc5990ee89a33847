#include "qt_desktop.h"

#include "util/async.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QQmlEngine>
#include <QPointer>
#include <QWindow>

#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcPickers, "tarvex.pickers")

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

// Qt's QML dialogs, where Qt Quick Dialogs loads them from (the engine's file selector picks the
// style's variant, as for the real dialog). Only compiled: a module that one of them imports and
// that is missing shows as an error.
const char *const kQmlDialogFiles[] = {"qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml",
                                       "qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FolderDialog.qml"};

// Shows one of Qt Quick's dialogs over the window and waits for it: the dialog after an accept.
QCoro::Task<Pick<std::shared_ptr<QObject>>> runDialog(QPointer<QQmlEngine> engine, QPointer<QWindow> window,
                                                      QByteArray qml)
{
    using Shown = Pick<std::shared_ptr<QObject>>;
    if (!engine)
        co_return Shown::unavailable();
    QQmlComponent component(engine);
    component.setData(qml, QUrl());
    std::shared_ptr<QObject> dialog(component.create());
    if (!dialog) {
        qCWarning(lcPickers).noquote() << QStringLiteral("ファイル選択ダイアログを作れませんでした: ")
                                              + component.errorString();
        co_return Shown::unavailable();
    }
    if (window)
        dialog->setProperty("parentWindow", QVariant::fromValue(window.data()));
    // Qt's own dialog would start in the working directory, which means nothing to the user.
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(QDir::homePath()));
    // The control that opened the dialog gets the focus back, as after any of our own dialogs.
    auto *quickWindow = qobject_cast<QQuickWindow *>(window.data());
    QPointer<QQuickItem> opener = quickWindow ? quickWindow->activeFocusItem() : nullptr;
    const bool openerShowedFocus = opener && opener->property("visualFocus").toBool();
    const auto giveFocusBack = qScopeGuard([opener, openerShowedFocus] {
        if (opener && opener->isVisible())
            opener->forceActiveFocus(openerShowedFocus ? Qt::TabFocusReason : Qt::OtherFocusReason);
    });
    DialogAnswer answer;
    QObject::connect(dialog.get(), SIGNAL(accepted()), &answer, SLOT(accept()));
    QObject::connect(dialog.get(), SIGNAL(rejected()), &answer, SLOT(reject()));
    QMetaObject::invokeMethod(dialog.get(), "open");
    // A dialog that could not be made stays invisible and never answers.
    if (!dialog->property("visible").toBool()) {
        qCWarning(lcPickers).noquote() << QStringLiteral("ファイル選択ダイアログを表示できませんでした");
        co_return Shown::unavailable();
    }
    if (!co_await answer.result.wait())
        co_return Shown::cancelled();
    co_return Shown::chosen(std::move(dialog));
}

} // namespace

bool QuickFolderPicker::qmlDialogLoads()
{
    if (m_qmlDialogLoads)
        return *m_qmlDialogLoads;
    if (!m_engine)
        return false;
    // The import registers the files' resources.
    QQmlComponent module(m_engine);
    module.setData("import QtQml\nimport QtQuick.Dialogs\nimport QtQuick.Dialogs.quickimpl\nQtObject {}\n", QUrl());
    QStringList errors;
    if (module.isError())
        errors << module.errorString();
    for (const char *file : kQmlDialogFiles) {
        if (!errors.isEmpty())
            break;
        QQmlComponent dialog(m_engine, QUrl(QString::fromLatin1(file)));
        if (!dialog.isReady())
            errors << dialog.errorString();
    }
    m_qmlDialogLoads = errors.isEmpty();
    if (!errors.isEmpty())
        qCWarning(lcPickers).noquote() << QStringLiteral("Qt のファイル選択ダイアログを読み込めません: ")
                                              + errors.join(QLatin1Char('\n'));
    return *m_qmlDialogLoads;
}

// Qt picks the platform theme's dialog by itself; asking whether it will is private API, so the
// QML dialog's modules are required even where the theme's dialog would be used. The package
// installs them, so this refuses only on a broken installation, where it would have crashed.
QCoro::Task<Pick<QString>> QuickFolderPicker::pickFolder()
{
    if (!qmlDialogLoads())
        co_return Pick<QString>::unavailable();
    const Pick<std::shared_ptr<QObject>> shown =
        co_await runDialog(m_engine, m_window,
                          "import QtQuick.Dialogs\n"
                          "FolderDialog { title: \"フォルダを選択\"; acceptLabel: \"選択\"; rejectLabel: \"キャンセル\" }");
    if (shown.outcome != PickOutcome::picked)
        co_return Pick<QString>{shown.outcome, QString()};
    const QUrl folder = shown.value->property("selectedFolder").toUrl();
    if (!folder.isLocalFile())
        co_return Pick<QString>::cancelled();
    co_return Pick<QString>::chosen(folder.toLocalFile());
}

QCoro::Task<Pick<QStringList>> QuickFolderPicker::pickFiles()
{
    if (!qmlDialogLoads())
        co_return Pick<QStringList>::unavailable();
    const Pick<std::shared_ptr<QObject>> shown = co_await runDialog(
        m_engine, m_window,
        "import QtQuick.Dialogs\n"
        "FileDialog { fileMode: FileDialog.OpenFiles; title: \"ファイルを選択\"; acceptLabel: \"開く\";"
        " rejectLabel: \"キャンセル\" }");
    if (shown.outcome != PickOutcome::picked)
        co_return Pick<QStringList>{shown.outcome, QStringList()};
    QStringList paths; // only files with a local path can be sent
    for (const QUrl &url : shown.value->property("selectedFiles").value<QList<QUrl>>())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    co_return Pick<QStringList>::chosen(paths);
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
