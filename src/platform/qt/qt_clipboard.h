#pragma once

#include "platform/clipboard.h"

namespace tarvex::platform {

// The system clipboard through Qt (X11, Wayland, macOS). Needs a QGuiApplication.
class QtClipboard : public Clipboard
{
    Q_OBJECT
public:
    explicit QtClipboard(QObject *parent = nullptr);

    Result<std::optional<QString>> readText() override;
    Result<QByteArray> readImage() override;
    Status writeText(const QString &text) override;
    Status writeImage(const QByteArray &png) override;
    bool holdsSecret() override;
    bool notifiesChanges() const override { return m_notifiesChanges; }
    bool followsFocus() const override;

private:
    bool m_notifiesChanges = false;
    // On X11 every new owner of the clipboard is announced, so a text read stays true until the
    // next notice: kept, so that the watcher's looks do not ask the owning program each time
    // (through XWayland that is mutter and the Wayland program behind it). Only a text found is
    // kept; a read that found none (or timed out) is tried again.
    bool m_keepsText = false;
    std::optional<QString> m_text;
};

} // namespace tarvex::platform
