#pragma once

#include "core/screen_context.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// The clipboard history, newest first, with copy back, opening URLs, a sync of the current
// clipboard to every connected peer, the automatic sync switch and clearing. Everything shown
// comes from the shared providers; the screen keeps no state of its own.
class ClipboardScreen : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(bool autoSync READ autoSync NOTIFY autoSyncChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(QObject *history READ history CONSTANT)

public:
    static inline const QString kSynced = QStringLiteral("クリップボードを同期しました");
    static inline const QString kSecretWithheld =
        QStringLiteral("パスワードマネージャーの秘密の内容は同期しません");
    static inline const QString kCopied = QStringLiteral("コピーしました");
    static inline const QString kOpenFailed = QStringLiteral("開けませんでした");

    explicit ClipboardScreen(const ScreenContext &context, QObject *parent = nullptr);

    bool autoSync() const;
    bool isEmpty() const;
    QObject *history() const;

    Q_INVOKABLE void back();
    // Sends the clipboard's current text (or image) to every connected peer and records it.
    Q_INVOKABLE void syncNow();
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void setAutoSync(bool on);
    // Puts a text item back on the clipboard without it being recorded or sent again; an image
    // item does nothing.
    Q_INVOKABLE void copyItem(const QString &itemId);
    // Opens a URL item's address, exactly as stored, with the desktop's default handler.
    Q_INVOKABLE void openItem(const QString &itemId);

Q_SIGNALS:
    void autoSyncChanged();
    void emptyChanged();

private:
    ScreenContext m_context;
    bool m_empty = true;
};

} // namespace tarvex
