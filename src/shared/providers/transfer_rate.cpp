#include "transfer_rate.h"

#include <cmath>

namespace tarvex {

void TransferRate::note(qint64 nowMs, qint64 bytesDone)
{
    // Bytes going back (a file resumed from an earlier offset) start the measure over.
    if (!m_samples.empty() && bytesDone < m_samples.back().second)
        m_samples.clear();
    m_samples.emplace_back(nowMs, bytesDone);
    while (m_samples.size() > 2 && nowMs - m_samples[1].first >= kWindowMs)
        m_samples.pop_front();
    const auto &[firstMs, firstBytes] = m_samples.front();
    if (nowMs - firstMs < 250)
        return; // too short a span to tell a speed
    if (m_shown && nowMs - m_shownAt < kShownForMs)
        return;
    m_shown = double(bytesDone - firstBytes) * 1000.0 / double(nowMs - firstMs);
    m_shownAt = nowMs;
}

std::optional<qint64> TransferRate::secondsLeft(qint64 bytesLeft) const
{
    if (!m_shown || *m_shown <= 0.0)
        return std::nullopt;
    return qint64(std::ceil(double(bytesLeft) / *m_shown));
}

QString timeLeftText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("残り %1 秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("残り %1 分").arg((seconds + 59) / 60);
    const qint64 minutes = (seconds + 59) / 60;
    return QStringLiteral("残り %1 時間 %2 分").arg(minutes / 60).arg(minutes % 60);
}

} // namespace tarvex
