#include "system_clipboard.h"

#include "platform/qt/qt_clipboard.h"
#include "platform/wayland/data_control_clipboard.h"

#include <QGuiApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSystemClipboard, "tarvex.platform.clipboard")

namespace tarvex::platform {

namespace {

bool onGnome()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return desktops.contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
}

} // namespace

SystemClipboard chooseSystemClipboard()
{
    SystemClipboard choice;
    if (std::unique_ptr<DataControlClipboard> dataControl = DataControlClipboard::open(&choice.reason)) {
        choice.reason = QStringLiteral("the compositor offers %1").arg(dataControl->protocol());
        choice.clipboard = std::move(dataControl);
        choice.path = SystemClipboard::Path::dataControl;
        return choice;
    }
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && qEnvironmentVariableIsSet("DISPLAY") && onGnome()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            // mutter gives every selection to X11 whoever has focus; Wayland windows see only
            // their own focus's.
            qputenv("QT_QPA_PLATFORM", "xcb");
            choice.path = SystemClipboard::Path::xwayland;
            choice.reason += QStringLiteral("; on GNOME the window runs through XWayland, where mutter shows "
                                            "every copy");
        } else {
            choice.reason += QStringLiteral("; QT_QPA_PLATFORM was set by the user, so the window stays on it");
        }
    }
    return choice;
}

void finishSystemClipboard(SystemClipboard &choice)
{
    if (choice.path == SystemClipboard::Path::dataControl) {
        qCInfo(lcSystemClipboard).noquote()
            << QStringLiteral("Clipboard path: data-control on Wayland display %1, because %2: every copy is "
                              "seen, window focused or not")
                   .arg(qEnvironmentVariable("WAYLAND_DISPLAY"), choice.reason);
        return;
    }
    choice.clipboard = std::make_unique<QtClipboard>();
    const QString path = choice.path == SystemClipboard::Path::xwayland ? QStringLiteral("XWayland (Qt's X11 clipboard)")
                                                                         : QStringLiteral("Qt's clipboard");
    qCInfo(lcSystemClipboard).noquote()
        << QStringLiteral("Clipboard path: %1 on the \"%2\" platform%3, because %4")
               .arg(path, QGuiApplication::platformName(),
                    choice.clipboard->followsFocus() ? QStringLiteral(" (seen and set only while the window has focus)")
                                          : QString(),
                    choice.reason);
}

} // namespace tarvex::platform
