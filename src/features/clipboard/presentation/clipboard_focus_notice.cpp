/*
 * Decides whether a screen must tell the user that clipboard sync depends on window focus, and
 * opens the bundled documentation about that limit.
 */
#include "clipboard_focus_notice.h"

#include "core/docs/bundled_docs.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shared/providers/app_providers.h"

namespace tarvex {

QString clipboardFocusNotice(const ScreenContext &context)
{
    const ClipboardWatcher *watcher = context.providers->services().clipboardWatcher;
    // A missing watcher gives the empty notice, just like a clipboard that does not follow focus.
    if (!watcher || !watcher->clipboard().followsFocus())
        return {};
    return QStringLiteral("このデスクトップでは、Tarvex のウィンドウが前面にあるときだけクリップボードを同期できます");
}

void openClipboardFocusHelp(const ScreenContext &context)
{
    if (context.platform->urlOpener && context.docs)
        context.platform->urlOpener->openUrl(context.docs->waylandDesktops());
}

} // namespace tarvex
