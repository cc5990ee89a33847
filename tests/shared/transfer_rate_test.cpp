#include "shared/providers/transfer_rate.h"

#include <gtest/gtest.h>

using namespace tarvex;

// The speed is the bytes over the last few seconds, shown for a second before it changes; a
// transfer that starts again from an earlier offset measures afresh.
TEST(TransferRateTest, SpeedOverTheLastSecondsHeldForASecond)
{
    TransferRate rate;
    rate.note(0, 0);
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
    rate.note(100, 1'000'000);
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt) << "too short a span";
    for (qint64 ms = 200; ms <= 5000; ms += 100)
        rate.note(ms, ms * 10'000); // 10 MB/s
    ASSERT_TRUE(rate.bytesPerSecond());
    EXPECT_NEAR(*rate.bytesPerSecond(), 10'000'000, 1);
    EXPECT_EQ(rate.secondsLeft(25'000'001), 3);

    // It slows to 1 MB/s: the figure holds until a second has passed, then falls.
    rate.note(5100, 50'000'000 + 100'000);
    EXPECT_NEAR(*rate.bytesPerSecond(), 10'000'000, 1);
    for (qint64 ms = 5200; ms <= 9000; ms += 100)
        rate.note(ms, 50'000'000 + (ms - 5000) * 1'000);
    EXPECT_NEAR(*rate.bytesPerSecond(), 1'000'000, 1);

    rate.note(9100, 10);
    rate.note(9200, 20);
    EXPECT_NEAR(*rate.bytesPerSecond(), 1'000'000, 1) << "one span is not a new speed";
}

TEST(TransferRateTest, TimeLeftTexts)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "残り 0 秒"}, {59, "残り 59 秒"}, {60, "残り 1 分"}, {61, "残り 2 分"},
        {3599, "残り 60 分"}, {3600, "残り 1 時間 0 分"}, {3661, "残り 1 時間 2 分"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(timeLeftText(seconds), QString::fromUtf8(text)) << seconds;
}
