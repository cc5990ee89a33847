/*
 * Drives the introductory slides: page movement, the button's label, the slide data for QML and
 * the way out. Both next() on the last page and skip() end in finish(), which stores the seen
 * setting first and goes home afterwards.
 */
#include "onboarding_screen.h"

#include "core/routing/app_router.h"
#include "shared/providers/app_providers.h"
#include "shared/services/local_db_service.h"

#include <QCoroTask>
#include <QVariantMap>

namespace tarvex {

namespace {

// Plain pointers to UTF-8 literals let the table be constexpr; slides() converts them to QString
// for QML.
struct Slide
{
    const char *icon;
    const char *title;
    const char *line1;
    const char *line2;
};

constexpr Slide kSlides[] = {
    {"devices", "OS をまたいで即共有", "iPhone・Android・PC の間で、ファイルとクリップボードを",
     "その場ですぐに共有できます。"},
    {"content_paste", "コピーした瞬間に同期", "テキスト・URL・画像をコピーすると、",
     "接続したデバイスへ自動で送られます。"},
    {"qr_code", "QR コードでかんたん接続", "同じ Wi-Fi につないで QR を読み取るだけ。",
     "クラウドを経由しないので安心です。"},
};
// Derived from the table, so adding a slide also moves the last page.
constexpr int kPageCount = int(std::size(kSlides));

QCoro::Task<Status> markSeen(LocalDbService *store)
{
    co_return store->setSetting(OnboardingScreenModel::kSeenSetting, true);
}

} // namespace

OnboardingScreenModel::OnboardingScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
}

void OnboardingScreenModel::setPage(int page)
{
    // With three slides the range is 0 to 2, so a request for page 5 lands on 2.
    page = qBound(0, page, kPageCount - 1);
    if (page == m_page)
        return;
    m_page = page;
    Q_EMIT pageChanged();
}

bool OnboardingScreenModel::isLastPage() const
{
    return m_page == kPageCount - 1;
}

QString OnboardingScreenModel::buttonText() const
{
    return isLastPage() ? QStringLiteral("はじめる") : QStringLiteral("次へ");
}

QVariantList OnboardingScreenModel::slides() const
{
    QVariantList list;
    for (const Slide &slide : kSlides)
        list << QVariantMap{{QStringLiteral("icon"), QString::fromUtf8(slide.icon)},
                            {QStringLiteral("title"), QString::fromUtf8(slide.title)},
                            {QStringLiteral("line1"), QString::fromUtf8(slide.line1)},
                            {QStringLiteral("line2"), QString::fromUtf8(slide.line2)}};
    return list;
}

void OnboardingScreenModel::next()
{
    if (isLastPage())
        finish();
    else
        setPage(m_page + 1);
}

void OnboardingScreenModel::skip()
{
    finish();
}

void OnboardingScreenModel::finish()
{
    // A second press while the store call is pending would otherwise navigate twice.
    if (m_finishing)
        return;
    m_finishing = true;
    // The stored status is ignored, so a failed write does not hold the user on the slides.
    QCoro::connect(markSeen(&m_context.providers->services().localDb()), this,
                   [this](const Status &) { m_context.router->goHome(); });
}

} // namespace tarvex
