#pragma once

#include "platform/clipboard.h"

#include <memory>

namespace tarvex::platform {

// The desktop's clipboard, chosen once at start-up, in this order:
// - data-control wherever the compositor offers it: every copy is seen and the clipboard set,
//   focused or not, whatever Qt platform the window uses;
// - on GNOME (mutter offers no data-control but hands every selection to X11, focused or
//   not), the window through XWayland: Qt's X11 clipboard;
// - else Qt's clipboard, which on Wayland sees and sets the clipboard only while the window
//   has focus.
// One log line says which and why.
struct SystemClipboard
{
    enum class Path { dataControl, xwayland, qt };
    std::unique_ptr<Clipboard> clipboard;
    Path path = Path::qt;
    QString reason;
};

// Before the application object is made: opens data-control, or on GNOME asks Qt for the X11
// platform (QT_QPA_PLATFORM=xcb) unless the user chose a platform.
SystemClipboard chooseSystemClipboard();
// After the application object is made: the Qt clipboard where data-control is not used, and
// the log line.
void finishSystemClipboard(SystemClipboard &choice);

} // namespace tarvex::platform
