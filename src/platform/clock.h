// Time: the wrapping 32-bit tick count, local and UTC time, sleeping and yielding.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC plus a process-wide offset, wrapping at 2^32. The offset is
// read once from the environment variable KZ_TICK_OFFSET (decimal, may be negative) and can be
// changed with SetTickOffset, so that tests can place the count near its wrap.
std::uint32_t TickCount();
void SetTickOffset(std::int64_t offset_ms);
inline constexpr const char* kTickOffsetVariable = "KZ_TICK_OFFSET";

struct LocalTime {
    int year, month, day_of_week, day, hour, minute, second, milliseconds;
};
// To the system timer's granularity (a few milliseconds, as on Windows). A change of the time
// zone shows from the next second on.
LocalTime GetLocalTime();

// Seconds since 1970-01-01 UTC.
std::int64_t UnixTimeNow();

// Local calendar time <-> seconds since 1970, with mktime's rules (is_dst < 0: let the
// system decide). Empty optional when the conversion fails.
struct CalendarTime {
    int year, month, day, hour, minute, second;
    int is_dst;
};
std::optional<std::int64_t> MakeLocalTime(const CalendarTime& time, bool* dst_in_effect);
std::optional<CalendarTime> ToLocalCalendar(std::int64_t unix_seconds);

void SleepMs(std::uint32_t ms);
// Gives the processor to another ready thread (SwitchToThread, Sleep(0)).
void YieldProcessor();

}  // namespace platform
