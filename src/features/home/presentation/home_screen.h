#pragma once

#include "core/screen_context.h"
#include "shared/providers/app_providers.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// The landing page: counts of paired and connected devices, the paired devices with their
// state, this device's name (renamed here) and the way to every feature.
class HomeScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(QString countsText READ countsText NOTIFY countsChanged)
    Q_PROPERTY(int pairedCount READ pairedCount NOTIFY countsChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY countsChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(tarvex::PairedDeviceList *devices READ devices CONSTANT)
    // Empty unless the clipboard is synced only while the window has focus.
    Q_PROPERTY(QString clipboardFocusNotice READ clipboardFocusNotice CONSTANT)

public:
    explicit HomeScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    QString countsText() const;
    int pairedCount() const;
    int connectedCount() const;
    QString deviceName() const { return m_deviceName; }
    PairedDeviceList *devices() const;
    QString clipboardFocusNotice() const;

    // Opens one of the locations the home screen leads to, on top of it.
    Q_INVOKABLE void open(const QString &location);
    // The rename dialog's text: trimmed; an empty name changes nothing.
    Q_INVOKABLE void rename(const QString &text);
    // Opens the explanation of the focus limit.
    Q_INVOKABLE void openClipboardFocusHelp();

Q_SIGNALS:
    void countsChanged();
    void deviceNameChanged();

private:
    ScreenContext m_context;
    QString m_deviceName;
};

} // namespace tarvex
