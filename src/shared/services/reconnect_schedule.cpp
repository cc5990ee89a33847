/*
 * Keeps a failure count and at most one pending timer for each device id, and calls onDue when a
 * wait is over. failed() doubles the wait each time until the retries are used up; connected() and
 * reset() clear both the count and the timer.
 */
#include "reconnect_schedule.h"

#include <QTimer>

namespace tarvex {

ReconnectSchedule::ReconnectSchedule(std::chrono::milliseconds base, QObject *parent)
    : QObject(parent), m_base(base)
{
}

ReconnectSchedule::~ReconnectSchedule()
{
    reset();
}

int ReconnectSchedule::failures(const QString &deviceId) const
{
    // A lookup with find adds no entry for an unknown device.
    const auto it = m_failures.find(deviceId);
    return it == m_failures.end() ? 0 : it->second;
}

// Timers are never deleted inside their own signal, nor while a timeout may still be queued.
void ReconnectSchedule::cancelTimer(const QString &deviceId)
{
    if (auto it = m_timers.find(deviceId); it != m_timers.end()) {
        QTimer *timer = it->second.release();
        timer->stop();
        timer->deleteLater();
        m_timers.erase(it);
    }
}

// With a base of 1,000 ms, five failures in a row wait 1, 2, 4, 8 and 16 s. The sixth schedules
// nothing and erases the count, so a later failure starts again at 1 s.
void ReconnectSchedule::failed(const QString &deviceId)
{
    const int count = failures(deviceId);
    if (count >= kMaxRetries) {
        m_failures.erase(deviceId); // given up until something calls reconnect again
        return;
    }
    m_failures[deviceId] = count + 1;
    cancelTimer(deviceId);
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, deviceId] {
        // The fired timer leaves the map before onDue runs, so hasPendingRetry() is already false
        // there and onDue may call failed() to set a new one.
        cancelTimer(deviceId);
        if (onDue)
            onDue(deviceId);
    });
    timer->start(m_base * (1 << count));
    m_timers[deviceId] = std::move(timer);
}

void ReconnectSchedule::connected(const QString &deviceId)
{
    cancelTimer(deviceId);
    m_failures.erase(deviceId);
}

void ReconnectSchedule::reset()
{
    for (auto &[id, timer] : m_timers) {
        QTimer *released = timer.release();
        released->stop();
        released->deleteLater();
    }
    m_timers.clear();
    m_failures.clear();
}

} // namespace tarvex
