#include "platform/clock.h"
#include "platform/test_hooks.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, TickCountCanBePlacedNearItsWrap) {
    std::uint32_t now = platform::TickCount();
    platform::SetTickOffset(static_cast<std::int64_t>(0xFFFFFFFFu - now) - 5);
    std::uint32_t nearWrap = platform::TickCount();
    EXPECT_GE(nearWrap, 0xFFFFFF00u);
    // The system's count may move in steps of its own (wine's under load lags by many
    // milliseconds), so the wait ends once it has passed the wrap, or after two seconds.
    std::uint32_t after = nearWrap;
    for (int waited = 0; waited < 2000 && after >= nearWrap; waited += 10) {
        platform::SleepMs(10);
        after = platform::TickCount();
    }
    EXPECT_LT(after, 0x1000u) << "the count wraps to small values";
    platform::SetTickOffset(0);
}

// Both count from their epochs the same time: FILETIME's 1601 lies 11644473600 s before 1970.
TEST(Clock, FileTimeAndUnixTimeTellTheSameTime) {
    const std::int64_t before = platform::UnixTimeNow();
    const std::int64_t fileTime = platform::FileTimeNow();
    const std::int64_t after = platform::UnixTimeNow();
    EXPECT_GE(fileTime, platform::FileTimeFromUnix(before, 0));
    EXPECT_LT(fileTime, platform::FileTimeFromUnix(after + 1, 0));
}

TEST(Clock, LocalCalendarRoundTrip) {
    bool dst = false;
    auto t = platform::MakeLocalTime({2023, 7, 1, 8, 30, 0, -1}, &dst);
    ASSERT_TRUE(t);
    auto back = platform::ToLocalCalendar(*t);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->year, 2023);
    EXPECT_EQ(back->month, 7);
    EXPECT_EQ(back->day, 1);
    EXPECT_EQ(back->hour, 8);
    EXPECT_EQ(back->minute, 30);
}

}  // namespace
