// Time: the wrapping 32-bit tick count, local and UTC time, sleeping and yielding.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Milliseconds since an arbitrary start that never jumps (the system's monotonic clock), plus a
// process-wide offset, wrapping at 2^32. The offset is read once from the environment variable
// KZ_TICK_OFFSET (decimal, may be negative), so that tests can place the count near its wrap.
std::uint32_t TickCount();
inline constexpr const char* kTickOffsetVariable = "KZ_TICK_OFFSET";

struct LocalTime {
    int year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
// To the system timer's granularity (a few milliseconds, as on Windows). A change of the time
// zone shows from the next second on.
LocalTime GetLocalTime();

// Seconds since 1970-01-01 UTC.
std::int64_t UnixTimeNow();
// The current UTC time in 100-ns units since 1601-01-01 (FILETIME), and the same units for a
// time in seconds and nanoseconds since 1970.
std::int64_t FileTimeNow();
std::int64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);

// Local calendar time <-> seconds since 1970, with mktime's rules (isDst < 0: let the
// system decide). Empty optional when the conversion fails.
struct CalendarTime {
    int year, month, day, hour, minute, second;
    int isDst;
};
std::optional<std::int64_t> MakeLocalTime(const CalendarTime& time, bool* dst_in_effect);
std::optional<CalendarTime> ToLocalCalendar(std::int64_t unix_seconds);

void SleepMs(std::uint32_t ms);
// Gives the processor to another ready thread (SwitchToThread, Sleep(0)).
void YieldThread();

}  // namespace platform
