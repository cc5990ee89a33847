#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <utility>

namespace tarvex {

// The speed of one running transfer over the last few seconds, and the time its remaining
// bytes take at that speed. The figures shown change at most once per kShownFor, so that they
// can be read while the bar moves.
class TransferRate
{
public:
    static constexpr qint64 kWindowMs = 3000;
    static constexpr qint64 kShownForMs = 1000;

    // The bytes done by this moment (ms on any steady clock).
    void note(qint64 nowMs, qint64 bytesDone);
    // Bytes per second over the window; nothing until two samples a moment apart are known.
    std::optional<double> bytesPerSecond() const { return m_shown; }
    // Whole seconds left for the given remaining bytes; nothing without a speed.
    std::optional<qint64> secondsLeft(qint64 bytesLeft) const;

private:
    std::deque<std::pair<qint64, qint64>> m_samples; // (ms, bytes), oldest first
    std::optional<double> m_shown;
    qint64 m_shownAt = 0;
};

// "残り 8 秒", "残り 3 分", "残り 1 時間 5 分".
QString timeLeftText(qint64 seconds);

} // namespace tarvex
