/*
 * Hands what the user does in the list of paired devices to the pairing repository and the router.
 * The rows are read from the shared list at each call, so no copy here can go stale. Of the
 * changes made here, only a switch that could not be stored leads to a notice.
 */
#include "device_list_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/pairing/domain/pairing_repository.h"
#include "shared/providers/app_providers.h"

#include <QCoroTask>

namespace tarvex {

DeviceListScreenModel::DeviceListScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    PairedDeviceList *devices = &m_context.providers->pairedDevices();
    // Emitted on every insertion, removal or reset, even when the answer stays the same: going
    // from two rows to three merely makes the view read false again.
    connect(devices, &QAbstractItemModel::rowsInserted, this, &DeviceListScreenModel::emptyChanged);
    connect(devices, &QAbstractItemModel::rowsRemoved, this, &DeviceListScreenModel::emptyChanged);
    connect(devices, &QAbstractItemModel::modelReset, this, &DeviceListScreenModel::emptyChanged);
}

PairedDeviceList *DeviceListScreenModel::devicesObject() const
{
    return &m_context.providers->pairedDevices();
}

bool DeviceListScreenModel::isEmpty() const
{
    return m_context.providers->pairedDevices().rowCount() == 0;
}

void DeviceListScreenModel::back()
{
    m_context.router->back();
}

void DeviceListScreenModel::rename(const QString &deviceId, const QString &text)
{
    const QString name = text.trimmed();
    // The repository stores names exactly as given, so a text of blanks has to be stopped here.
    if (name.isEmpty())
        return;
    (void)m_context.providers->services().pairing().rename(deviceId, name);
}

void DeviceListScreenModel::remove(const QString &deviceId)
{
    // The removal waits for the peer's disconnect, so this may return before the record is gone.
    // Passing this object as context drops the callback if the screen closes first.
    QCoro::connect(m_context.providers->services().pairing().remove(deviceId), this,
                   [](const Status &) {});
}

void DeviceListScreenModel::setAutoReceive(const QString &deviceId, bool on)
{
    stored(m_context.providers->services().pairing().setAutoReceive(deviceId, on));
}

void DeviceListScreenModel::setClipboardSync(const QString &deviceId, bool on)
{
    stored(m_context.providers->services().pairing().setClipboardSync(deviceId, on));
}

void DeviceListScreenModel::stored(const Status &status)
{
    // Success stays silent, and that includes a switch for an id no longer stored.
    if (!status)
        m_context.notices->post(this, QStringLiteral("設定を保存できませんでした: ") + status.error());
}

} // namespace tarvex
