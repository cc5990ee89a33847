#pragma once

#include "platform/clipboard.h"

namespace tarvex::platform {

// A clipboard of this process alone, for machines without a display and for tests. It holds
// what was written and announces every write.
class MemoryClipboard : public Clipboard
{
    Q_OBJECT
public:
    using Clipboard::Clipboard;

    Result<std::optional<QString>> readText() override;
    Result<QByteArray> readImage() override;
    Status writeText(const QString &text) override;
    Status writeImage(const QByteArray &png) override;
    bool notifiesChanges() const override { return m_notifiesChanges; }
    bool holdsSecret() override { return m_secret; }
    bool followsFocus() const override { return m_followsFocus; }
    // Off: behaves, for the caller, like a clipboard whose changes are seen only by reading.
    void setNotifiesChanges(bool notifies) { m_notifiesChanges = notifies; }
    // Behaves, for the caller, like a clipboard that may be set only while focused.
    void setFollowsFocus(bool follows) { m_followsFocus = follows; }

    // A text copied by a password manager, marked secret.
    void writeSecretText(const QString &text);

    // Puts a text and an image on the clipboard in one copy, as some applications do.
    void writeBoth(const QString &text, const QByteArray &png);
    // Makes the next reads fail with this error (empty: reads succeed again).
    void failReadsWith(const QString &error) { m_readError = error; }
    void failWritesWith(const QString &error) { m_writeError = error; }
    int imageReads() const { return m_imageReads; }

private:
    std::optional<QString> m_text;
    QByteArray m_image;
    QString m_readError;
    QString m_writeError;
    int m_imageReads = 0;
    bool m_secret = false;
    bool m_followsFocus = false;
    bool m_notifiesChanges = true;
};

} // namespace tarvex::platform
