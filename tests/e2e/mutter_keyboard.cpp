// Gives a headless mutter's seat a keyboard for as long as this program runs.
//
// mutter --headless has no input devices, so its seat offers no keyboard, and a Wayland client
// without data-control (wl-copy and wl-paste on GNOME) may set or read the clipboard only with
// a keyboard focus. A remote-desktop session's virtual keyboard joins the seat on its first
// key; one Shift press and release makes it, then "keyboard" is printed. mutter ends the
// session when this program's bus connection closes.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <cstdio>

namespace {

const QString kService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
constexpr unsigned kLeftShift = 42; // evdev code: a key no client acts on alone

bool failed(const QDBusMessage &reply, const char *step)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    std::fprintf(stderr, "%s: %s\n", step, qPrintable(reply.errorMessage()));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface remoteDesktop(kService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), kService, bus);
    const QDBusReply<QDBusObjectPath> session = remoteDesktop.call(QStringLiteral("CreateSession"));
    if (!session.isValid()) {
        std::fprintf(stderr, "CreateSession: %s\n", qPrintable(session.error().message()));
        return 1;
    }
    QDBusInterface keys(kService, session.value().path(), kService + QStringLiteral(".Session"), bus);
    if (failed(keys.call(QStringLiteral("Start")), "Start")
        || failed(keys.call(QStringLiteral("NotifyKeyboardKeycode"), kLeftShift, true), "key press")
        || failed(keys.call(QStringLiteral("NotifyKeyboardKeycode"), kLeftShift, false), "key release"))
        return 1;
    std::puts("keyboard");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
