#pragma once

#include "core/screen_context.h"
#include "shared/providers/app_providers.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// The clipboard history, newest first, with copy back, opening URLs, a sync of the current
// clipboard to every connected peer, the automatic sync switch and clearing. Everything shown
// comes from the shared providers; the screen keeps no state of its own.
class ClipboardScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(bool autoSync READ autoSync NOTIFY autoSyncChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    // What an empty list says: that there is no history yet, or, in the moment the history is
    // still being read at start-up, that it is coming.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyChanged)
    // What the clear confirmation says, with the number of items it would delete.
    Q_PROPERTY(QString clearQuestion READ clearQuestion NOTIFY countChanged)
    Q_PROPERTY(tarvex::ClipboardHistoryList *history READ history CONSTANT)
    // Empty unless the clipboard is synced only while the window has focus.
    Q_PROPERTY(QString clipboardFocusNotice READ clipboardFocusNotice CONSTANT)

public:
    static inline const QString kSynced = QStringLiteral("クリップボードを同期しました");
    static inline const QString kSecretWithheld =
        QStringLiteral("パスワードマネージャーの秘密の内容は同期しません");
    static inline const QString kCopied = QStringLiteral("コピーしました");
    static inline const QString kOpenFailed = QStringLiteral("開けませんでした");
    static inline const QString kCopyFailed = QStringLiteral("コピーできませんでした");
    static inline const QString kCleared = QStringLiteral("履歴を消去しました");
    static inline const QString kNoHistory = QStringLiteral("履歴はまだありません");
    static inline const QString kHistoryLoading = QStringLiteral("履歴を読み込んでいます…");

    explicit ClipboardScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    bool autoSync() const;
    bool isEmpty() const;
    QString emptyText() const;
    QString clearQuestion() const;
    ClipboardHistoryList *history() const;

    Q_INVOKABLE void back();
    QString clipboardFocusNotice() const;
    // Opens the explanation of the focus limit.
    Q_INVOKABLE void openClipboardFocusHelp();
    // Sends the clipboard's current text (or image) to every connected peer and records it.
    Q_INVOKABLE void syncNow();
    // Deletes the whole history (the view asks first) and says so.
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void setAutoSync(bool on);
    // Puts an item (text or picture) back on the clipboard without it being recorded or sent
    // again.
    Q_INVOKABLE void copyItem(const QString &itemId);
    // Opens a URL item's address, exactly as stored, with the desktop's default handler.
    Q_INVOKABLE void openItem(const QString &itemId);

Q_SIGNALS:
    void autoSyncChanged();
    void emptyChanged();
    void countChanged();

private:
    ScreenContext m_context;
    bool m_empty = true;
};

} // namespace tarvex
