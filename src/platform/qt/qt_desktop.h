#pragma once

#include "platform/desktop.h"
#include "util/async.h"

#include <QDBusVariant>
#include <QPointer>

#include <optional>

class QQmlEngine;
class QWindow;

namespace tarvex::platform {

// Turns a dialog's accepted()/rejected() into one awaitable answer.
class DialogAnswer : public QObject
{
    Q_OBJECT
public:
    OneShot<bool> result;
public Q_SLOTS:
    void accept() { result.complete(true); }
    void reject() { result.complete(false); }
};

// Qt Quick Dialogs' file and folder dialogs: the platform theme's own dialog where it has one,
// else Qt's QML dialog inside the window. Unavailable when neither can be shown.
class QuickFolderPicker : public FolderPicker
{
public:
    QuickFolderPicker(QQmlEngine *engine, QWindow *parentWindow);
    QCoro::Task<Pick<QString>> pickFolder() override;
    QCoro::Task<Pick<QStringList>> pickFiles() override;

    // Whether Qt's QML dialog can be built here: every module its implementation imports is
    // installed. (Qt 6.4 crashes on open() when one is missing.)
    bool qmlDialogLoads();

private:
    QPointer<QQmlEngine> m_engine;
    QPointer<QWindow> m_window;
    std::optional<bool> m_qmlDialogLoads;
};

class DesktopUrlOpener : public UrlOpener
{
public:
    bool openUrl(const QUrl &url) override;
};

// The XDG desktop portal's appearance setting ("color-scheme": 1 prefers dark), followed
// while the application runs. Light until the portal answers, and when none does.
class PortalColorScheme : public ColorScheme
{
    Q_OBJECT
public:
    explicit PortalColorScheme(QObject *parent = nullptr);
    bool prefersDark() const override { return m_dark; }

private Q_SLOTS:
    void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void apply(const QVariant &value);
    bool m_dark = false;
};

} // namespace tarvex::platform
