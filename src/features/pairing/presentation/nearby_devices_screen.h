#pragma once

#include "core/screen_context.h"
#include "features/pairing/data/pairing_service.h"
#include "shared/providers/app_providers.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tarvex {

// One PIN pairing as its dialog shows it: the phase and the code taken over from the pairing's
// states while the dialog is open. "キャンセル" stops the pairing and closes the dialog; the
// failure that follows then finds it closed and says nothing. The pairing is followed to its
// end either way, for whoever needs its outcome.
class PinPairingDialog : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the nearby-devices screen")
    Q_PROPERTY(QString deviceName READ deviceName CONSTANT)
    Q_PROPERTY(Phase phase READ phaseValue NOTIFY stateChanged)
    Q_PROPERTY(QString code READ code NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY stateChanged)
    Q_PROPERTY(bool open READ isOpen NOTIFY closed)

public:
    // The pairing's phase as the view compares it.
    enum class Phase {
        Connecting = int(PinPairingPhase::connecting),
        AwaitingApproval = int(PinPairingPhase::awaitingApproval),
        Success = int(PinPairingPhase::success),
        Failed = int(PinPairingPhase::failed),
    };
    Q_ENUM(Phase)

    PinPairingDialog(QString deviceName, PairingService::PinPairing pairing, QObject *parent = nullptr);

    QString deviceName() const { return m_deviceName; }
    PinPairingPhase phase() const { return m_state.phase; }
    Phase phaseValue() const { return Phase(int(m_state.phase)); }
    static QString nameOf(PinPairingPhase phase);
    QString code() const { return m_state.code; }
    QString title() const;
    bool canCancel() const;
    bool isOpen() const { return m_open; }

    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void stateChanged();
    // The dialog is closed (cancel, failure or success); it shows nothing more.
    void closed();
    void succeeded();
    void failed();
    // Every state of the pairing, to its end, whether or not the dialog is still open.
    void progressed(const QString &phase, const QString &code);

private:
    void follow();
    void take(const PinPairingState &state);
    void close();

    QString m_deviceName;
    PairingService::PinPairing m_pairing;
    PinPairingState m_state;
    bool m_open = true;
};

// Devices found on the LAN that are not paired yet, in discovery order; a tap starts a PIN
// pairing with one of them and opens its dialog.
class NearbyDevicesScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(tarvex::DiscoveredDeviceList *devices READ devicesObject CONSTANT)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(bool searching READ isSearching NOTIFY searchingChanged)
    Q_PROPERTY(bool probing READ isProbing NOTIFY probeChanged)
    Q_PROPERTY(QString probeError READ probeError NOTIFY probeChanged)

public:
    // Answers to a sweep's last datagrams still arrive this long after it was sent.
    static constexpr std::chrono::milliseconds kAnswerGrace{1000};

    // Opening the screen sweeps the subnet at once; until that sweep has ended (and its
    // answers had time to arrive) an empty list means "still searching", not "nobody there".
    explicit NearbyDevicesScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    DiscoveredDeviceList &devices() { return m_devices; }
    bool isEmpty() const { return m_devices.rowCount() == 0; }
    bool isSearching() const { return m_searching; }

    Q_INVOKABLE void back();
    // Starts the PIN pairing with a listed device; the dialog it opens, or nothing when the
    // device is no longer listed.
    Q_INVOKABLE PinPairingDialog *pair(const QString &deviceId);

    // "IP アドレスで接続": asks the typed address alone; a device that answers is listed (and
    // found() closes the dialog), otherwise probeError says why.
    Q_INVOKABLE void connectByAddress(const QString &text);
    Q_INVOKABLE void clearProbeError();
    // "デバイスが見つかりませんか？"
    Q_INVOKABLE void openDiagnosis();
    bool isProbing() const { return m_probing; }
    QString probeError() const { return m_probeError; }

Q_SIGNALS:
    void emptyChanged();
    void searchingChanged();
    void probeChanged();
    void found(const QString &deviceName);
    // The view opens the dialog over the screen; it is not closed by a tap outside.
    void pinPairingOpened(tarvex::PinPairingDialog *dialog);

private:
    DiscoveredDeviceList *devicesObject() { return &m_devices; }
    void rebuild();
    void startSearch();

    ScreenContext m_context;
    DiscoveredDeviceList m_devices;
    bool m_searching = true;
    QTimer m_searchEnd;
    bool m_probing = false;
    QString m_probeError;
};

} // namespace tarvex
