#include "plain_screens.h"

#include "core/routing/app_router.h"

namespace tarvex {

void PlaceholderScreen::back()
{
    m_router.back();
}

void ErrorScreen::goHome()
{
    m_router.goHome();
}

} // namespace tarvex
