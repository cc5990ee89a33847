/*
 * Asks the user to approve a PIN pairing and suspends until the request is answered, closed or
 * withdrawn. The asking waits for the root stack first, and anything but a clear yes ends as a
 * refusal.
 */
#include "pin_confirm_dialog.h"

#include "core/routing/app_router.h"
#include "shared/services/connection_service.h"

#include <memory>

namespace tarvex {

namespace {

// The stack is there (checked at 0, step, ..., 24 steps), or nothing after 25 steps.
QCoro::Task<bool> waitForNavigatorContext(QPointer<AppRouter> router, std::chrono::milliseconds step)
{
    // With a step of 200 ms the last look comes at 4800 ms and the wait gives up at 5000 ms.
    for (int check = 0; check < 25; ++check) {
        if (router && router->isMounted())
            co_return true;
        co_await sleepFor(step);
    }
    co_return false;
}

} // namespace

QCoro::Task<std::optional<bool>> showPinApprovalDialog(AppRouter *router, QString deviceName,
                                                        QString code, std::shared_ptr<PinQuestion> question)
{
    auto request = std::make_unique<PinApprovalRequest>(deviceName, code);
    if (question) {
        // The question may outlive this request, hence the guarded pointer. Registering before the
        // test below leaves no gap in which a withdrawal could be missed.
        question->onWithdrawn([asked = QPointer<PinApprovalRequest>(request.get())] {
            if (asked)
                asked->withdraw();
        });
        if (question->isWithdrawn())
            co_return std::nullopt;
    }
    // The request belongs to this coroutine and is destroyed when it ends, so the view may use the
    // pointer only until then.
    Q_EMIT router->pinApprovalRequested(request.get());
    const std::optional<bool> answer = co_await request->answer.wait();
    co_return answer;
}

QCoro::Task<bool> approvePinPairing(QPointer<AppRouter> router, QString code, QString deviceName,
                                    std::chrono::milliseconds step, std::shared_ptr<PinQuestion> question)
{
    if (!co_await waitForNavigatorContext(router, step) || !router)
        co_return false;
    const std::optional<bool> answer =
        co_await showPinApprovalDialog(router, deviceName, code, std::move(question));
    co_return answer.value_or(false);
}

} // namespace tarvex
