/*
 * Passes the error screen's button on to the router's goHome().
 */
#include "plain_screens.h"

#include "core/routing/app_router.h"

namespace tarvex {

void ErrorScreenModel::goHome()
{
    m_router.goHome();
}

} // namespace tarvex
