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
};

} // namespace tarvex::platform
