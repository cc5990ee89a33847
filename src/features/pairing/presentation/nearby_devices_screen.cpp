#include "nearby_devices_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/pairing/data/network_scanner.h"

#include <QCoroTask>
#include <QSet>
#include <QTimer>

namespace tarvex {

namespace {

// The next state of a pairing; the stream is held here, so a dialog closed meanwhile leaves
// nothing dangling.
QCoro::Task<std::optional<PinPairingState>> nextState(std::shared_ptr<PinPairingStates> states)
{
    co_return co_await states->next();
}

} // namespace

PinPairingDialog::PinPairingDialog(QString deviceName, PairingService::PinPairing pairing,
                                   QObject *parent)
    : QObject(parent), m_deviceName(std::move(deviceName)), m_pairing(std::move(pairing))
{
    // From the event loop, once whoever opened the dialog has connected to it: the first
    // states are already waiting and would otherwise be read before anyone listens.
    QTimer::singleShot(0, this, &PinPairingDialog::follow);
}

QString PinPairingDialog::nameOf(PinPairingPhase phase)
{
    switch (phase) {
    case PinPairingPhase::connecting: return QStringLiteral("connecting");
    case PinPairingPhase::awaitingApproval: return QStringLiteral("awaitingApproval");
    case PinPairingPhase::success: return QStringLiteral("success");
    case PinPairingPhase::failed: return QStringLiteral("failed");
    }
    return {};
}

QString PinPairingDialog::title() const
{
    return m_state.phase == PinPairingPhase::connecting ? QStringLiteral("接続中…")
                                                        : QStringLiteral("番号を確認してください");
}

bool PinPairingDialog::canCancel() const
{
    return m_state.phase == PinPairingPhase::connecting
        || m_state.phase == PinPairingPhase::awaitingApproval;
}

// States are read one at a time to the end of the stream; the dialog takes them over only
// while it is open.
void PinPairingDialog::follow()
{
    QCoro::connect(nextState(m_pairing.states), this, [this](const std::optional<PinPairingState> &state) {
        if (!state)
            return;
        Q_EMIT progressed(nameOf(state->phase), state->code);
        if (m_open)
            take(*state);
        follow();
    });
}

void PinPairingDialog::take(const PinPairingState &state)
{
    m_state = state;
    Q_EMIT stateChanged();
    // Acted on after the new phase has been drawn.
    const bool success = state.phase == PinPairingPhase::success;
    if (success || state.phase == PinPairingPhase::failed)
        QTimer::singleShot(0, this, [this, success] {
            if (!m_open)
                return;
            close();
            if (success)
                Q_EMIT succeeded();
            else
                Q_EMIT failed();
        });
}

void PinPairingDialog::cancel()
{
    if (!m_open)
        return;
    if (m_pairing.cancelFn)
        m_pairing.cancelFn();
    close();
}

void PinPairingDialog::close()
{
    m_open = false;
    Q_EMIT closed();
}

NearbyDevicesScreenModel::NearbyDevicesScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    // Both lists are followed through their row signals: any change rebuilds the view.
    followRows(&m_context.providers->discoveredDevices(), this, &NearbyDevicesScreenModel::rebuild);
    followRows(&m_context.providers->pairedDevices(), this, &NearbyDevicesScreenModel::rebuild);
    rebuild();
    startSearch();
}

void NearbyDevicesScreenModel::startSearch()
{
    NetworkScanner &scanner = m_context.providers->services().scanner();
    m_searchEnd.setSingleShot(true);
    connect(&m_searchEnd, &QTimer::timeout, this, [this] {
        m_searching = false;
        Q_EMIT searchingChanged();
    });
    connect(&scanner, &NetworkScanner::sweepFinished, this, [this] {
        if (m_searching)
            m_searchEnd.start(kAnswerGrace);
    });
    launch(scanner.startUdpUnicastScan());
    // No sweep (DNS-SD already finds the peers, or there is no usable address): only the
    // answers already on their way are waited for.
    if (!scanner.isSweeping())
        m_searchEnd.start(kAnswerGrace);
}

void NearbyDevicesScreenModel::rebuild()
{
    QSet<QString> paired;
    for (const PairedDeviceRow &row : m_context.providers->pairedDevices().rows())
        paired.insert(row.deviceId);
    std::vector<DiscoveredDeviceRow> rows;
    for (const DiscoveredDeviceRow &row : m_context.providers->discoveredDevices().rows())
        if (!paired.contains(row.deviceId))
            rows.push_back(row);
    const bool wasEmpty = isEmpty();
    m_devices.replace(std::move(rows));
    if (wasEmpty != isEmpty())
        Q_EMIT emptyChanged();
}

void NearbyDevicesScreenModel::back()
{
    m_context.router->back();
}

PinPairingDialog *NearbyDevicesScreenModel::pair(const QString &deviceId)
{
    const std::vector<DiscoveredDeviceRow> &rows = m_devices.rows();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const DiscoveredDeviceRow &r) { return r.deviceId == deviceId; });
    if (row == rows.end())
        return nullptr;
    const DiscoveredDevice device{row->deviceId, row->deviceName, row->platform, row->address, {}};
    auto *dialog = new PinPairingDialog(device.deviceName, m_context.pairingService().startPinPairing(device), this);
    connect(dialog, &PinPairingDialog::succeeded, this, [this] {
        if (m_context.notices->post(this, QStringLiteral("ペアリングが完了しました")))
            m_context.router->goHome(); // replaces the stack: this screen and its dialog close
    });
    connect(dialog, &PinPairingDialog::failed, this, [this] {
        m_context.notices->post(this, QStringLiteral("ペアリングに失敗しました"));
    });
    // The dialog's object stays until the screen goes: the closing view may still read it.
    Q_EMIT pinPairingOpened(dialog);
    return dialog;
}

void NearbyDevicesScreenModel::connectByAddress(const QString &text)
{
    if (m_probing)
        return;
    m_probing = true;
    m_probeError.clear();
    Q_EMIT probeChanged();
    const QString typed = text.trimmed();
    QCoro::connect(m_context.providers->services().scanner().probeAddress(typed), this,
                   [this, typed](const NetworkScanner::ProbeResult &result) {
                       m_probing = false;
                       using Outcome = NetworkScanner::ProbeOutcome;
                       switch (result.outcome) {
                       case Outcome::found:
                           break;
                       case Outcome::invalidAddress:
                           m_probeError = QStringLiteral("IPv4 アドレスを入力してください（例: 192.168.1.20）");
                           break;
                       case Outcome::ownAddress:
                           m_probeError = QStringLiteral("このデバイス自身のアドレスです。相手のデバイスのアドレスを入力してください");
                           break;
                       case Outcome::noAnswer:
                           m_probeError = typed + QStringLiteral(" から 3 秒以内に応答がありませんでした。相手のデバイスで Tarvex が起動しているか、アドレスが正しいか確認してください");
                           break;
                       case Outcome::notListening:
                           m_probeError = QStringLiteral("探索用の UDP ポートを開けていないため問い合わせできません");
                           break;
                       }
                       Q_EMIT probeChanged();
                       if (!result.device)
                           return;
                       m_context.notices->post(this, result.device->deviceName
                                                         + QStringLiteral(" が見つかりました。一覧からペアリングできます"));
                       Q_EMIT found(result.device->deviceName);
                   });
}

void NearbyDevicesScreenModel::openDiagnosis()
{
    m_context.router->push(AppRouter::kPairingDiagnosis);
}

void NearbyDevicesScreenModel::clearProbeError()
{
    if (m_probeError.isEmpty())
        return;
    m_probeError.clear();
    Q_EMIT probeChanged();
}

} // namespace tarvex
