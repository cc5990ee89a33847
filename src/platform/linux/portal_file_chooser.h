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
    struct Durations
    {
        // For the call itself, which may start the portal and its back end.
        std::chrono::milliseconds callLimit = std::chrono::seconds(10);
        // The portal's "ended otherwise" (2) comes both from a back end that failed and from a
        // person who closed the dialog (GTK's back end answers Escape and the close button so).
        // Sooner than this after the call, nobody can have seen a dialog: it could not be shown.
        std::chrono::milliseconds unshownLimit = std::chrono::seconds(1);
    };

    // window: the dialog's parent, named to the portal on X11 (the portal has no way to name
    // a Wayland surface without a handle exported for it, so there it goes without a parent).
    PortalFileChooser(QDBusConnection bus, QWindow *window);
    PortalFileChooser(QDBusConnection bus, QWindow *window, Durations durations);

    QCoro::Task<Pick<QString>> pickFolder() override;
    QCoro::Task<Pick<QStringList>> pickFiles() override;

    // The portal's answer as a pick: 0 chosen (only files with a local path are kept),
    // 1 cancelled, anything else (2: ended otherwise) unusable here.
    static Pick<QStringList> fromResponse(uint response, const QVariantMap &results);

private:
    QCoro::Task<Pick<QStringList>> choose(bool folder);

    QDBusConnection m_bus;
    QPointer<QWindow> m_window;
    Durations m_durations;
};

} // namespace tarvex::platform
