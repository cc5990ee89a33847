#pragma once

#include "core/screen_context.h"
#include "shared/providers/app_providers.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// The paired devices with their live connection state and their own settings; rename one
// locally or remove the pairing. Everything shown comes from the shared lists.
class DeviceListScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(tarvex::PairedDeviceList *devices READ devicesObject CONSTANT)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)

public:
    explicit DeviceListScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    bool isEmpty() const;

    Q_INVOKABLE void back();
    // The dialog's text, trimmed; an empty result changes nothing.
    Q_INVOKABLE void rename(const QString &deviceId, const QString &text);
    // After the user confirmed: disconnects the peer, then deletes its record.
    Q_INVOKABLE void remove(const QString &deviceId);
    // The device's own switches: "ファイルを自動で受信" and "クリップボードを同期".
    Q_INVOKABLE void setAutoReceive(const QString &deviceId, bool on);
    Q_INVOKABLE void setClipboardSync(const QString &deviceId, bool on);

Q_SIGNALS:
    void emptyChanged();

private:
    PairedDeviceList *devicesObject() const;
    void stored(const Status &status);

    ScreenContext m_context;
};

} // namespace tarvex
