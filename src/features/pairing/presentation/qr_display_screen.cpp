#include "qr_display_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "shared/models/device.h"
#include "shared/providers/app_providers.h"
#include "shared/services/connection_service.h"

#include <QTimer>

namespace tarvex {

QrDisplayScreenModel::QrDisplayScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    // Made once the screen is up, so that its first frame shows the progress indicator.
    QTimer::singleShot(0, this, &QrDisplayScreenModel::makeOffer);
}

QrDisplayScreenModel::~QrDisplayScreenModel()
{
    if (m_offer)
        m_context.pairingService().cancel(m_offer->sessionId);
}

void QrDisplayScreenModel::makeOffer()
{
    m_offer = m_context.pairingService().createPairingSession();
    m_waiting = false;
    if (m_offer) {
        // A device that paired through this code carries the offer's key; a paired device that
        // merely reconnects meanwhile, or a PIN pairing, is not announced here.
        connect(&m_context.providers->services().connections(), &ConnectionService::devicePaired,
                this, &QrDisplayScreenModel::onDevicePaired);
    }
    Q_EMIT offerChanged();
}

void QrDisplayScreenModel::onDevicePaired(const Device &device)
{
    if (m_offer && device.sessionKey == m_offer->sessionKey)
        m_context.notices->post(this, QStringLiteral("ペアリングが完了しました"));
}

QString QrDisplayScreenModel::addressLine() const
{
    return m_offer ? m_offer->ip + QStringLiteral(" : ") + QString::number(m_offer->port) : QString();
}

void QrDisplayScreenModel::back()
{
    m_context.router->back();
}

void QrScanScreenModel::back()
{
    m_context.router->back();
}

} // namespace tarvex
