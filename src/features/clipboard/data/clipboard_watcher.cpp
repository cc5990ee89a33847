#include "clipboard_watcher.h"

#include "platform/clipboard.h"

#include <QLoggingCategory>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcClipboardWatcher, "tarvex.clipboard.watcher")

namespace tarvex {

ClipboardWatcher::ClipboardWatcher(platform::Clipboard &clipboard)
    : ClipboardWatcher(clipboard, ClipboardWatcherConfig{})
{
}

ClipboardWatcher::ClipboardWatcher(platform::Clipboard &clipboard, ClipboardWatcherConfig config)
    : m_clipboard(clipboard), m_config(config)
{
    connect(&m_clipboard, &platform::Clipboard::changed, this, [this] {
        ++m_generation;
        // A clipboard that announces every change is looked at as soon as it changes rather
        // than at the next tick; several notices in one turn make one look.
        if (m_timer && m_clipboard.notifiesChanges() && !m_promptPollQueued) {
            m_promptPollQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_promptPollQueued = false;
                poll();
            });
        }
    });
}

void ClipboardWatcher::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(m_config.pollInterval);
    connect(m_timer, &QTimer::timeout, this, &ClipboardWatcher::poll);
    m_timer->start();
}

QCoro::Task<void> ClipboardWatcher::pollNow()
{
    poll();
    co_return;
}

QString ClipboardWatcher::classify(const QString &text)
{
    // Anchored at the very start and end of the text; \s with Unicode properties covers
    // U+00A0 and U+3000 like trimmed() does.
    static const QRegularExpression url(
        QRegularExpression::anchoredPattern(QStringLiteral("(https?:\\/\\/)[^\\s]+")),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return url.match(text.trimmed()).hasMatch() ? QStringLiteral("url") : QStringLiteral("text");
}

uint64_t ClipboardWatcher::fingerprint(const QByteArray &image)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    const qsizetype n = std::min<qsizetype>(image.size(), 256);
    for (qsizetype i = 0; i < n; ++i) {
        hash ^= static_cast<unsigned char>(image[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void ClipboardWatcher::poll()
{
    // Taken before reading, so a change during the reads makes the next poll look again.
    const uint64_t generation = m_generation;
    // A password manager's secret is for this device's paste alone: neither read nor kept
    // here. It is said once per copy (or, where changes are not announced, once per stretch).
    if (m_clipboard.holdsSecret()) {
        const bool newCopy = !m_secretSeenAt || (m_clipboard.notifiesChanges() && *m_secretSeenAt != generation);
        if (newCopy)
            qCInfo(lcClipboardWatcher).noquote()
                << QStringLiteral("パスワードマネージャーが秘密として指定した内容のため、同期も履歴への記録もしません");
        m_secretSeenAt = generation;
        // The next copy is new even if it equals what was copied before the secret.
        lastText.reset();
        return;
    }
    m_secretSeenAt.reset();
    Result<std::optional<QString>> text = m_clipboard.readText();
    if (!text.ok()) {
        qCWarning(lcClipboardWatcher).noquote()
            << QStringLiteral("クリップボードテキストの監視読み取りに失敗しました: ") + text.error();
    } else if (const std::optional<QString> &value = text.value();
               value && !value->isEmpty() && value != lastText) {
        lastText = *value;
        report(ClipboardChange{classify(*value), *value, std::nullopt});
        return;
    }

    // Unchanged since the image was last examined: reading it again would find the same bytes
    // and so the same fingerprint, and report nothing.
    if (m_config.skipUnchangedImage && m_clipboard.notifiesChanges() && m_imageSeenAt == generation)
        return;
    Result<QByteArray> image = m_clipboard.readImage();
    if (!image.ok()) {
        qCWarning(lcClipboardWatcher).noquote()
            << QStringLiteral("クリップボード画像の監視読み取りに失敗しました: ") + image.error();
        return;
    }
    m_imageSeenAt = generation;
    const QByteArray &bytes = image.value();
    if (bytes.isEmpty())
        return;
    const uint64_t print = fingerprint(bytes);
    if (print == lastImageFingerprint)
        return;
    lastImageFingerprint = print;
    report(ClipboardChange{QStringLiteral("image"), QString::fromLatin1(bytes.toBase64()),
                           QStringLiteral("image/png")});
}

void ClipboardWatcher::report(ClipboardChange change)
{
    QMetaObject::invokeMethod(
        this, [this, change = std::move(change)] { Q_EMIT changes(change); }, Qt::QueuedConnection);
}

} // namespace tarvex
