#pragma once

// Small coroutine helpers over Qt's event loop: a one-shot result that can be completed once
// and awaited, racing an awaitable against a timer, and launching work without waiting.

#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace tarvex {

class OneShotSignal : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void completed();
};

// A value that is set once; later sets are ignored. wait() returns at once when it is set.
// A waiter shares the value and its signal, so a completion made while the owner goes away
// (a connection completing its waits as it closes) still reaches the waiter: Qt delivers the
// resumption later, and it must find its signal alive then.
template<typename T>
class OneShot
{
public:
    bool isCompleted() const { return m_state->value.has_value(); }
    bool complete(T value)
    {
        if (m_state->value)
            return false;
        m_state->value = std::move(value);
        Q_EMIT m_state->signal.completed();
        return true;
    }
    // Emits completed() once, when the value is set.
    const OneShotSignal *notifier() const { return &m_state->signal; }
    QCoro::Task<T> wait()
    {
        const std::shared_ptr<State> state = m_state;
        if (!state->value)
            co_await qCoro(&state->signal, &OneShotSignal::completed);
        co_return *state->value;
    }
    // For the one waiter of a value too large to copy: waits, then moves it out.
    QCoro::Task<T> take()
    {
        const std::shared_ptr<State> state = m_state;
        if (!state->value)
            co_await qCoro(&state->signal, &OneShotSignal::completed);
        co_return std::move(*state->value);
    }

private:
    struct State
    {
        std::optional<T> value;
        OneShotSignal signal;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Waits for the next emission of a signal. (QCoro's own signal awaiter goes wrong when the
// signal fires again before the waiting coroutine has resumed; this one completes once.)
template<typename Object, typename Signal>
QCoro::Task<void> nextEmission(Object *object, Signal signal)
{
    auto shot = std::make_shared<OneShot<bool>>();
    QObject context; // the connection ends with this wait
    QObject::connect(object, signal, &context, [shot](auto &&...) { shot->complete(true); });
    co_await shot->wait();
}

// A protocol deadline: a single-shot timer that fires after interval, never before it (Qt's
// default coarse timers may fire up to 5 % early).
inline std::unique_ptr<QTimer> deadlineTimer(std::chrono::milliseconds interval)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    return timer;
}

// Completes shot with fallback when limit passes first, measured from now. The timer ends
// with its owner.
template<typename T>
std::unique_ptr<QTimer> expireAfter(std::shared_ptr<OneShot<T>> shot, std::chrono::milliseconds limit, T fallback)
{
    std::unique_ptr<QTimer> timer = deadlineTimer(limit);
    QObject::connect(timer.get(), &QTimer::timeout, [shot, fallback] { shot->complete(fallback); });
    timer->start();
    return timer;
}

// Lets a task run to completion on its own; its result is dropped.
template<typename T>
void launch(QCoro::Task<T> &&task)
{
    [[maybe_unused]] QCoro::Task<T> detached = std::move(task); // runs on after this returns
}

// Waits for task at most limit. Gives the task's value, or nothing when the time ran out
// (the task then goes on in the background and its value is dropped).
template<typename T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto shot = std::make_shared<OneShot<std::optional<T>>>();
    auto relay = [](QCoro::Task<T> inner, std::shared_ptr<OneShot<std::optional<T>>> target)
        -> QCoro::Task<void> { target->complete(co_await std::move(inner)); };
    launch(relay(std::move(task), shot));
    const std::unique_ptr<QTimer> deadline = expireAfter(shot, limit, std::optional<T>());
    co_return co_await shot->wait();
}

// The same for a task without a value: true when it ended in time.
QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds limit);

// Suspends the coroutine for the given time without blocking the event loop.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration);

} // namespace tarvex
