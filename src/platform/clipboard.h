#pragma once

#include "util/result.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace tarvex::platform {

// The system clipboard: plain text, and images as PNG bytes. Calls are synchronous; a reader
// that must ask another process (X11) waits for its answer inside the call.
class Clipboard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The plain text, or nothing when the clipboard holds none.
    virtual Result<std::optional<QString>> readText() = 0;
    // The image encoded as PNG; empty when the clipboard holds no image.
    virtual Result<QByteArray> readImage() = 0;
    // Whether the program that copied the contents marked them secret (a password manager:
    // "x-kde-passwordManagerHint" with the value "secret" beside the text). Such contents are
    // for this device's paste alone.
    virtual bool holdsSecret() = 0;
    virtual Status writeText(const QString &text) = 0;
    // Puts the PNG image on the clipboard. Fails when the bytes are not a decodable image.
    virtual Status writeImage(const QByteArray &png) = 0;

    // True when changed() fires for every change of the contents, made by this process or
    // any other, so that unchanged contents need not be read again.
    virtual bool notifiesChanges() const = 0;
    // True when the clipboard is seen, and may be set, only while the window has keyboard
    // focus (Qt's clipboard on Wayland): a write while unfocused is silently ignored by the
    // compositor, so the caller writes only while focused.
    virtual bool followsFocus() const { return false; }

Q_SIGNALS:
    void changed();
};

} // namespace tarvex::platform
