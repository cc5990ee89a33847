#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace tarvex {

// When to try a dropped peer again: after base, then twice as long after each failure, at
// most kMaxRetries times; then it is given up until something asks for it again.
class ReconnectSchedule : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxRetries = 5;

    ReconnectSchedule(std::chrono::milliseconds base, QObject *parent);
    ~ReconnectSchedule() override;

    // Runs when a retry is due.
    std::function<void(const QString &deviceId)> onDue;

    // The peer dropped, or an attempt failed: the next retry is scheduled, unless the peer has
    // had all of its retries.
    void failed(const QString &deviceId);
    // The peer is connected: its count and pending retry go.
    void connected(const QString &deviceId);
    // Every count and pending retry goes.
    void reset();

    int failures(const QString &deviceId) const;
    bool hasPendingRetry(const QString &deviceId) const { return m_timers.count(deviceId) > 0; }

private:
    void cancelTimer(const QString &deviceId);

    const std::chrono::milliseconds m_base;
    std::map<QString, int> m_failures;
    std::map<QString, std::unique_ptr<QTimer>> m_timers;
};

} // namespace tarvex
