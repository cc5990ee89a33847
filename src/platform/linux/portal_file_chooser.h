#pragma once

#include "platform/desktop.h"
#include "util/async.h"

#include <QDBusConnection>
#include <QPointer>
#include <QVariantMap>

#include <chrono>

class QWindow;

namespace tarvex::platform {

// The answer of one portal request: its Response signal, or the portal leaving the bus.
class PortalResponse : public QObject
{
    Q_OBJECT
public:
    OneShot<std::pair<uint, QVariantMap>> result;
public Q_SLOTS:
    void onResponse(uint response, const QVariantMap &results) { result.complete({response, results}); }
    void onPortalGone() { result.complete({kPortalGone, {}}); }

public:
    // Not a code the portal sends: its process left while the dialog was open.
    static constexpr uint kPortalGone = 1000;
};

// The XDG desktop portal's file chooser (org.freedesktop.portal.FileChooser.OpenFile) on the
// session bus: the desktop's own dialog, also for sandboxed or Wayland sessions. Unavailable
// when no portal answers the call, or when it reports that it could not show the dialog.
class PortalFileChooser : public FolderPicker
{
public:
    // window: the dialog's parent, named to the portal on X11 (the portal has no way to name
    // a Wayland surface without a handle exported for it, so there it goes without a parent).
    PortalFileChooser(QDBusConnection bus, QWindow *window,
                      std::chrono::milliseconds callLimit = std::chrono::seconds(10));

    QCoro::Task<Pick<QString>> pickFolder() override;
    QCoro::Task<Pick<QStringList>> pickFiles() override;

    // The portal's answer as a pick: 0 chosen (only files with a local path are kept),
    // 1 cancelled, anything else unusable here.
    static Pick<QStringList> fromResponse(uint response, const QVariantMap &results);

private:
    QCoro::Task<Pick<QStringList>> choose(bool folder);

    QDBusConnection m_bus;
    QPointer<QWindow> m_window;
    std::chrono::milliseconds m_callLimit;
};

} // namespace tarvex::platform
