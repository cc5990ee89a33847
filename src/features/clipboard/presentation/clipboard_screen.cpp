#include "clipboard_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/clipboard/presentation/clipboard_focus_notice.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shared/providers/app_providers.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcClipboardScreen, "tarvex.clipboard.screen")

namespace tarvex {

ClipboardScreenModel::ClipboardScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    AppProviders *providers = m_context.providers;
    connect(providers, &AppProviders::autoSyncChanged, this, &ClipboardScreenModel::autoSyncChanged);
    ClipboardHistoryList *list = &providers->clipboardHistory();
    m_empty = list->rowCount() == 0;
    const auto follow = [this, list] {
        Q_EMIT countChanged();
        const bool empty = list->rowCount() == 0;
        if (empty != m_empty) {
            m_empty = empty;
            Q_EMIT emptyChanged();
        }
    };
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(list, signal, this, follow);
    connect(list, &QAbstractItemModel::modelReset, this, follow);
    connect(&providers->services().clipboardHistory(), &ClipboardRepository::opened, this,
            &ClipboardScreenModel::emptyChanged);
}

bool ClipboardScreenModel::autoSync() const
{
    return m_context.providers->autoSync();
}

bool ClipboardScreenModel::isEmpty() const
{
    return m_empty;
}

QString ClipboardScreenModel::emptyText() const
{
    return m_context.providers->services().clipboardHistory().isOpen() ? kNoHistory : kHistoryLoading;
}

QString ClipboardScreenModel::clearQuestion() const
{
    return QStringLiteral("クリップボード履歴 ") + QString::number(m_context.providers->clipboardHistory().rowCount())
         + QStringLiteral(" 件をすべて消去します。元に戻すことはできません。");
}

ClipboardHistoryList *ClipboardScreenModel::history() const
{
    return &m_context.providers->clipboardHistory();
}

void ClipboardScreenModel::back()
{
    m_context.router->back();
}

void ClipboardScreenModel::syncNow()
{
    QCoro::connect(m_context.providers->services().clipboardSync().manualSync(), this,
                   [this](ClipboardSyncService::ManualSync outcome) {
                       m_context.notices->post(this, outcome == ClipboardSyncService::ManualSync::secretWithheld
                                                         ? kSecretWithheld
                                                         : kSynced);
                   });
}

void ClipboardScreenModel::clearHistory()
{
    QCoro::connect(m_context.providers->services().clipboardHistory().clear(), this,
                   [this](const Status &cleared) {
                       if (cleared) {
                           m_context.notices->post(this, kCleared);
                           return;
                       }
                       // The detailed error goes to the log only; the user sees a general
                       // sentence.
                       qCWarning(lcClipboardScreen).noquote()
                           << QStringLiteral("クリップボード履歴の消去に失敗しました: ") + cleared.error();
                       m_context.notices->post(this, QStringLiteral("履歴を消去できませんでした"));
                   });
}

void ClipboardScreenModel::setAutoSync(bool on)
{
    // Nothing is stored here when the task ends, because autoSync() reads the providers' value and
    // their signal is forwarded.
    QCoro::connect(m_context.providers->toggle(on), this, [](const Status &) {});
}

void ClipboardScreenModel::copyItem(const QString &itemId)
{
    const std::optional<ClipboardItem> item =
        m_context.providers->services().clipboardHistory().item(itemId);
    ClipboardWatcher *watcher = m_context.providers->services().clipboardWatcher;
    // An unknown id, such as an item cleared meanwhile, ends the call without a notice.
    if (!item || !watcher)
        return;
    Status written = Status::success();
    if (item->contentType == QLatin1String("image")) {
        // Image content is held as Base64 text. Decoding stops at the first invalid character, so
        // damaged content becomes a failed copy instead of partial bytes on the clipboard.
        const auto png = QByteArray::fromBase64Encoding(item->content, QByteArray::AbortOnBase64DecodingErrors);
        written = png ? watcher->clipboard().writeImage(*png)
                      : Status::failure(QStringLiteral("the image is not valid Base64"));
        // The watcher takes the application's own write for what it last reported: not a change.
        if (written)
            watcher->lastImageFingerprint = ClipboardWatcher::fingerprint(*png);
    } else {
        const QString text = item->contentText();
        written = watcher->clipboard().writeText(text);
        // Recorded only after a successful write, so a failed copy leaves the watcher's record as
        // it was.
        if (written)
            watcher->lastText = text;
    }
    if (!written) {
        qCWarning(lcClipboardScreen).noquote()
            << QStringLiteral("クリップボードへのコピーに失敗しました: ") + written.error();
        m_context.notices->post(this, kCopyFailed);
        return;
    }
    m_context.notices->post(this, kCopied);
}

QString ClipboardScreenModel::clipboardFocusNotice() const
{
    return tarvex::clipboardFocusNotice(m_context);
}

void ClipboardScreenModel::openClipboardFocusHelp()
{
    tarvex::openClipboardFocusHelp(m_context);
}

void ClipboardScreenModel::openItem(const QString &itemId)
{
    const std::optional<ClipboardItem> item =
        m_context.providers->services().clipboardHistory().item(itemId);
    if (!item)
        return;
    // StrictMode refuses a malformed address where the tolerant mode would correct it. Malformed
    // or empty text then ends the call silently.
    const QUrl url(item->contentText(), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return;
    // A platform without an opener counts as a failed open and gives the same notice.
    const bool opened = m_context.platform->urlOpener && m_context.platform->urlOpener->openUrl(url);
    if (!opened)
        m_context.notices->post(this, kOpenFailed);
}

} // namespace tarvex
