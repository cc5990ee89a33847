/*
 * Fills the status icon's menu and turns its signals into calls on the application. The
 * constructor shows the entries once; after that, provider signals refresh the connection state
 * and the auto-sync check mark, and a chosen entry arrives in trigger() as its id. No state is
 * kept here, so each refresh reads the providers again.
 */
#include "status_menu.h"

#include "app/main.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "shared/providers/app_providers.h"

#include <QCoroTask>

namespace tarvex {

StatusMenu::StatusMenu(Application &app, platform::StatusIcon &icon, QObject *parent)
    : QObject(parent), m_app(app), m_icon(icon)
{
    AppProviders &providers = m_app.appProviders();
    m_icon.show({{kOpen, QStringLiteral("Tarvex を開く")},
                 {},
                 {kSyncNow, QStringLiteral("今すぐ同期")},
                 {kAutoSync, QStringLiteral("自動同期"), true, providers.autoSync()},
                 {kSendFiles, QStringLiteral("ファイルを送信…")},
                 {},
                 {kQuit, QStringLiteral("終了")}});
    // The signals connected below report later changes only, so the first state is set by hand.
    showState();
    connect(&providers, &AppProviders::connectedIdsChanged, this, &StatusMenu::showState);
    // The check mark follows the provider's value, not the click on the entry.
    connect(&providers, &AppProviders::autoSyncChanged, this,
            [this] { m_icon.setChecked(kAutoSync, m_app.appProviders().autoSync()); });
    connect(&m_icon, &platform::StatusIcon::triggered, this, &StatusMenu::trigger);
    connect(&m_icon, &platform::StatusIcon::activated, this,
            [this] { m_app.platform().windowControl->bringForward(); });
}

void StatusMenu::trigger(const QString &id)
{
    AppProviders &providers = m_app.appProviders();
    if (id == kOpen) {
        m_app.platform().windowControl->bringForward();
    } else if (id == kSyncNow) {
        // The result is dropped; passing this as context ties the callback to the menu's lifetime.
        QCoro::connect(providers.services().clipboardSync().manualSync(), this,
                       [](ClipboardSyncService::ManualSync) {});
    } else if (id == kAutoSync) {
        QCoro::connect(providers.toggle(!providers.autoSync()), this, [](const Status &) {});
    } else if (id == kSendFiles) {
        m_app.platform().windowControl->bringForward();
        // An empty list opens the transfer screen without adding files.
        m_app.openTransferWith({});
    } else if (id == kQuit) {
        m_app.root().quit();
    }
}

void StatusMenu::showState()
{
    const qsizetype connected = m_app.appProviders().connectedIds().size();
    m_icon.setState(connected > 0, connected > 0
                                       ? QStringLiteral("Tarvex — %1 台のデバイスと接続中").arg(connected)
                                       : QStringLiteral("Tarvex — 接続中のデバイスはありません"));
}

} // namespace tarvex
