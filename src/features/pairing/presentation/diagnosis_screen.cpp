#include "diagnosis_screen.h"

#include "core/routing/app_router.h"
#include "features/pairing/data/network_scanner.h"
#include "shared/providers/app_providers.h"
#include "shared/services/connection_service.h"

namespace tarvex {

QVariant DiagnosisCheckList::value(const DiagnosisCheck &row, int role) const
{
    switch (role) {
    case Title: return row.title;
    case Finding: return row.finding;
    case Advice: return row.advice;
    case Problem: return row.problem;
    default: return {};
    }
}

DiagnosisScreen::DiagnosisScreen(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    refresh();
}

void DiagnosisScreen::refresh()
{
    const ServiceProviders &services = m_context.providers->services();
    if (!m_context.networkInterfaces)
        return;
    const DiscoverySituation situation =
        DiscoverySituation::of(services.scanner(), *m_context.networkInterfaces, m_context.firewallRules,
                               services.connections().listeningPort());
    m_checks.replace(diagnoseDiscovery(situation));
    Q_EMIT checked();
}

int DiagnosisScreen::problems() const
{
    return int(std::count_if(m_checks.rows().begin(), m_checks.rows().end(),
                             [](const DiagnosisCheck &check) { return check.problem; }));
}

QString DiagnosisScreen::summary() const
{
    const int found = problems();
    return found == 0 ? QStringLiteral("問題は見つかりませんでした。相手のデバイスでも Tarvex が起動しているか確認してください")
                      : QStringLiteral("%1 件の問題が見つかりました").arg(found);
}

void DiagnosisScreen::back()
{
    m_context.router->back();
}

} // namespace tarvex
