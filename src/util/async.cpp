#include "async.h"

namespace tarvex {

QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds limit)
{
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    const std::optional<bool> done = co_await withTimeout(wrapped(std::move(task)), limit);
    co_return done.has_value();
}

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

} // namespace tarvex
