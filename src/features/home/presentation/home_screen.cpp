/*
 * Supplies the home screen with device counts, the paired devices, this device's name and
 * navigation. The counts are computed from the shared providers on request, and the providers'
 * signals tell bindings to ask again. The name is held as a copy that changes only after a rename
 * was stored.
 */
#include "home_screen.h"

#include "core/routing/app_router.h"
#include "features/clipboard/presentation/clipboard_focus_notice.h"
#include "shared/providers/app_providers.h"
#include "shared/services/device_identity.h"

#include <QCoroTask>

namespace tarvex {

HomeScreenModel::HomeScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context),
      m_deviceName(context.providers->services().identity().deviceName())
{
    AppProviders *providers = m_context.providers;
    // The paired and connected counts appear in one text, so changes to either source feed the
    // same countsChanged signal.
    connect(providers, &AppProviders::connectedIdsChanged, this, &HomeScreenModel::countsChanged);
    PairedDeviceList *paired = &providers->pairedDevices();
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(paired, signal, this, &HomeScreenModel::countsChanged);
    connect(paired, &QAbstractItemModel::modelReset, this, &HomeScreenModel::countsChanged);
}

int HomeScreenModel::pairedCount() const
{
    return m_context.providers->pairedDevices().rowCount();
}

int HomeScreenModel::connectedCount() const
{
    return int(m_context.providers->connectedIds().size());
}

QString HomeScreenModel::countsText() const
{
    return QStringLiteral("登録 %1 台 / 接続中 %2 台").arg(pairedCount()).arg(connectedCount());
}

QString HomeScreenModel::clipboardFocusNotice() const
{
    return tarvex::clipboardFocusNotice(m_context);
}

void HomeScreenModel::openClipboardFocusHelp()
{
    tarvex::openClipboardFocusHelp(m_context);
}

PairedDeviceList *HomeScreenModel::devices() const
{
    return &m_context.providers->pairedDevices();
}

void HomeScreenModel::open(const QString &location)
{
    m_context.router->push(location);
}

void HomeScreenModel::rename(const QString &text)
{
    // Trimming comes before the empty check, so a name of spaces is ignored and " Desk " is stored
    // as "Desk".
    const QString name = text.trimmed();
    if (name.isEmpty())
        return;
    QCoro::connect(m_context.providers->services().identity().setName(name), this,
                   [this, name](const Status &stored) {
                       // On failure the old name stays on screen, matching the fact that the new
                       // one was not stored.
                       if (!stored)
                           return;
                       m_deviceName = name;
                       Q_EMIT deviceNameChanged();
                   });
}

} // namespace tarvex
