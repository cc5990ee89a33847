#pragma once

// Waiting for a coroutine from a test, under a watchdog. A wait that does not end fails the
// test at the line that waited instead of burning the run's whole time limit in silence.

#include "util/async.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tarvex::test {

// Where a wait was called from. std::source_location would do, but clang 14 (the sanitizer
// build) cannot provide it with this standard library; these builtins work in both compilers.
class SourcePlace
{
public:
    static constexpr SourcePlace current(const char *file = __builtin_FILE(),
                                         unsigned line = __builtin_LINE())
    {
        return SourcePlace(file, line);
    }
    constexpr const char *file_name() const { return m_file; }
    constexpr unsigned line() const { return m_line; }

private:
    constexpr SourcePlace(const char *file, unsigned line) : m_file(file), m_line(line) {}
    const char *m_file;
    unsigned m_line;
};

inline constexpr std::chrono::milliseconds kAwaitLimit{60000};

// Thrown when a wait ran out of time; GoogleTest reports it as a failure of the waiting test.
class Hung : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// While it lives, a thread watches the wait: if the event loop itself is stuck (a busy loop
// never lets the time-out fire), it prints the place and ends the process.
class StuckLoopWatch
{
public:
    StuckLoopWatch(std::chrono::milliseconds limit, const SourcePlace &where);
    ~StuckLoopWatch();
    StuckLoopWatch(const StuckLoopWatch &) = delete;
    StuckLoopWatch &operator=(const StuckLoopWatch &) = delete;

private:
    int m_id;
};

[[noreturn]] void reportHang(std::chrono::milliseconds limit, const SourcePlace &where);

} // namespace detail

// Runs the event loop until task ends and gives its value; fails the test (and throws Hung)
// when it has not ended after limit.
template<typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = kAwaitLimit,
        SourcePlace where = SourcePlace::current())
{
    const detail::StuckLoopWatch watch(limit, where);
    if constexpr (std::is_void_v<T>) {
        if (!QCoro::waitFor(withTimeout(std::move(task), limit)))
            detail::reportHang(limit, where);
    } else {
        std::optional<T> value = QCoro::waitFor(withTimeout(std::move(task), limit));
        if (!value)
            detail::reportHang(limit, where);
        return std::move(*value);
    }
}

} // namespace tarvex::test
