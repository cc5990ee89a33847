#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvex {

namespace platform {
class Clipboard;
}

// One clipboard value, as the watcher reports it or as a peer sent it.
struct ClipboardChange
{
    QString contentType; // "text", "url" or "image"
    QString content;     // the text exactly as read; for an image the PNG bytes in Base64
    std::optional<QString> mimeType; // "image/png" for an image
    bool operator==(const ClipboardChange &) const = default;
};

struct ClipboardWatcherConfig
{
    std::chrono::milliseconds pollInterval{500};
    // Skip reading the image again while the platform reports the clipboard unchanged since
    // the last look at it. Off only to measure what the skip saves.
    bool skipUnchangedImage = true;
};

// Polls the clipboard and reports each new text, URL or image on changes(). The text comes
// first; the image is looked at only in polls that found no new text. Where the platform
// announces every change, it also looks at once on each notice.
class ClipboardWatcher : public QObject
{
    Q_OBJECT
public:
    explicit ClipboardWatcher(platform::Clipboard &clipboard);
    ClipboardWatcher(platform::Clipboard &clipboard, ClipboardWatcherConfig config);

    // Starts polling; the first poll runs one interval later. A second call does nothing.
    void start();
    // One poll at once.
    QCoro::Task<void> pollNow();

    // "url" when the text, trimmed of Unicode white space, is an http(s) address and nothing
    // else; "text" otherwise.
    static QString classify(const QString &text);
    // 64-bit FNV-1a over at most the first 256 bytes.
    static uint64_t fingerprint(const QByteArray &image);

    platform::Clipboard &clipboard() const { return m_clipboard; }
    bool isStarted() const { return m_timer != nullptr; }

    // The last text reported, or written by the application itself (so that it is not
    // reported as a change).
    std::optional<QString> lastText;
    // The fingerprint of the last image reported, or written by the application itself.
    std::optional<uint64_t> lastImageFingerprint;

Q_SIGNALS:
    // Delivered in a later turn of the event loop.
    void changes(const tarvex::ClipboardChange &change);

private:
    void poll();
    void report(ClipboardChange change);

    platform::Clipboard &m_clipboard;
    ClipboardWatcherConfig m_config;
    QTimer *m_timer = nullptr;
    // Counts the platform's change notices; the image was last examined at m_imageSeenAt.
    uint64_t m_generation = 0;
    std::optional<uint64_t> m_imageSeenAt;
    // While the clipboard holds a secret: the change notice it was first seen at.
    std::optional<uint64_t> m_secretSeenAt;
    bool m_promptPollQueued = false;
};

} // namespace tarvex

Q_DECLARE_METATYPE(tarvex::ClipboardChange)
