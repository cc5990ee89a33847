/*
 * Runs one discovery check at a time and turns the gathered situation into rows, from which the
 * problem count and the summary are derived. The first check starts with the model, later ones
 * through refresh(). The same signal marks both the start and the end of a check, so the view
 * reads the busy flag and the summary again each time.
 */
#include "diagnosis_screen.h"

#include "core/routing/app_router.h"
#include "features/pairing/data/network_scanner.h"
#include "platform/platform.h"
#include "shared/providers/app_providers.h"
#include "shared/services/connection_service.h"
#include "util/async.h"

#include <QPointer>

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

DiagnosisScreenModel::DiagnosisScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    refresh();
}

void DiagnosisScreenModel::refresh()
{
    if (!m_context.platform->networkInterfaces || m_checking)
        return;
    // Set before the coroutine starts, so a second refresh() during the wait returns early;
    // check() clears it at its end.
    m_checking = true;
    Q_EMIT checked();
    launch(check());
}

QCoro::Task<void> DiagnosisScreenModel::check()
{
    // The model can be destroyed while the check waits, so no member may be touched afterwards
    // until this pointer has been tested.
    QPointer<DiagnosisScreenModel> self(this);
    const ServiceProviders &services = m_context.providers->services();
    const DiscoverySituation situation =
        co_await DiscoverySituation::of(services.scanner(), *m_context.platform->networkInterfaces,
                                        m_context.platform->firewallRules, services.connections().listeningPort());
    if (!self)
        co_return; // the screen was closed meanwhile
    // The rows are replaced before the signal, so the summary read in response counts the new
    // ones.
    m_checks.replace(diagnoseDiscovery(situation));
    m_checking = false;
    Q_EMIT checked();
}

int DiagnosisScreenModel::problems() const
{
    return int(std::count_if(m_checks.rows().begin(), m_checks.rows().end(),
                             [](const DiagnosisCheck &check) { return check.problem; }));
}

QString DiagnosisScreenModel::summary() const
{
    // Only a check with no earlier rows shows this text; a repeated one keeps the previous result
    // in view until it ends.
    if (m_checking && m_checks.rowCount() == 0)
        return QStringLiteral("確認しています…");
    const int found = problems();
    return found == 0 ? QStringLiteral("問題は見つかりませんでした。相手のデバイスでも Tarvex が起動しているか確認してください")
                      : QStringLiteral("%1 件の問題が見つかりました").arg(found);
}

void DiagnosisScreenModel::back()
{
    m_context.router->back();
}

} // namespace tarvex
