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
    auto done = std::make_shared<OneShot<bool>>();
    const std::unique_ptr<QTimer> timer = expireAfter(done, duration, true);
    co_await done->wait();
}

} // namespace tarvex
