#include "await.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tarvex::test::detail {

namespace {

// The loop-driven time-out gets this long to fire before the loop counts as stuck.
constexpr std::chrono::seconds kGrace{30};

struct Watched
{
    std::chrono::steady_clock::time_point deadline;
    std::string place;
};

class Watchdog
{
public:
    static Watchdog &instance()
    {
        static Watchdog *dog = new Watchdog; // never destroyed: its thread runs to the end
        return *dog;
    }
    int arm(std::chrono::milliseconds limit, std::string place)
    {
        std::lock_guard lock(m_mutex);
        const int id = ++m_lastId;
        m_waits[id] = {std::chrono::steady_clock::now() + limit + kGrace, std::move(place)};
        m_changed.notify_one();
        return id;
    }
    void disarm(int id)
    {
        std::lock_guard lock(m_mutex);
        m_waits.erase(id);
        m_changed.notify_one();
    }

private:
    Watchdog()
    {
        std::thread([this] { run(); }).detach();
    }
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_waits.empty()) {
                m_changed.wait(lock);
                continue;
            }
            auto first = m_waits.begin();
            for (auto it = m_waits.begin(); it != m_waits.end(); ++it)
                if (it->second.deadline < first->second.deadline)
                    first = it;
            if (std::chrono::steady_clock::now() >= first->second.deadline) {
                std::fprintf(stderr, "%s: the event loop is stuck: this wait never ended\n",
                             first->second.place.c_str());
                std::fflush(stderr);
                std::abort();
            }
            // A copy: the wait reads the time point again after waking, when disarm() may have
            // freed the entry it came from.
            const auto deadline = first->second.deadline;
            m_changed.wait_until(lock, deadline);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, Watched> m_waits;
    int m_lastId = 0;
};

std::string placeOf(const SourcePlace &where)
{
    return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

} // namespace

StuckLoopWatch::StuckLoopWatch(std::chrono::milliseconds limit, const SourcePlace &where)
    : m_id(Watchdog::instance().arm(limit, placeOf(where)))
{
}

StuckLoopWatch::~StuckLoopWatch()
{
    Watchdog::instance().disarm(m_id);
}

void reportHang(std::chrono::milliseconds limit, const SourcePlace &where)
{
    ADD_FAILURE_AT(where.file_name(), int(where.line()))
        << "this wait did not end within " << limit.count() << " ms";
    throw Hung(placeOf(where) + ": hung");
}

} // namespace tarvex::test::detail
