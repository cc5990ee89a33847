#pragma once

#include "core/screen_context.h"

#include <QString>

namespace tarvex {

// Where the clipboard is seen and set only while the window has focus (Qt's clipboard on a
// Wayland desktop without data-control), the home and clipboard screens say so.

// The sentence to show, or empty where the clipboard is synced in the background.
QString clipboardFocusNotice(const ScreenContext &context);
// Opens the README's section on Wayland desktops, which explains the limit.
void openClipboardFocusHelp(const ScreenContext &context);

} // namespace tarvex
