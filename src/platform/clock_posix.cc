// The tick count is CLOCK_MONOTONIC in milliseconds; local time comes from localtime_r.
#include "platform/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/test_hooks.h"

namespace platform {
namespace {

// Supplies the tick count, calendar conversions and sleeping from POSIX clocks. TickCount returns
// a held value if there is one, else the monotonic clock plus an offset; both live in process-wide
// atomics that SetTickOffset and HoldTickCount change. Wall-clock functions read the realtime
// clock and ignore offset and hold.
std::int64_t OffsetFromEnvironment() {
    const char* text = std::getenv(kTickOffsetVariable);
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

std::atomic<std::int64_t>& TickOffset() {
    // The environment is read on first use, once even when threads race for it. A call of
    // SetTickOffset replaces that value.
    static std::atomic<std::int64_t> offset{OffsetFromEnvironment()};
    return offset;
}

// Held counts are widened from 32 unsigned bits, so they are never negative and cannot be mistaken
// for this mark.
constexpr std::int64_t kNotHeld = -1;

std::atomic<std::int64_t>& HeldTick() {
    static std::atomic<std::int64_t> held{kNotHeld};
    return held;
}

std::uint32_t RunningTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // The sum is taken in 64 bits and then cut to 32, which makes it wrap. At 5.25 s with an
    // offset of -6000 the sum is -750, and the count is 4294966546.
    return static_cast<std::uint32_t>(ms + TickOffset().load(std::memory_order_relaxed));
}

}  // namespace

std::uint32_t TickCount() {
    const std::int64_t held = HeldTick().load(std::memory_order_relaxed);
    return held == kNotHeld ? RunningTickCount() : static_cast<std::uint32_t>(held);
}

void SetTickOffset(std::int64_t offsetMs) {
    TickOffset().store(offsetMs, std::memory_order_relaxed);
}

// Holding again while held moves to the present running count. A new offset does not show in a
// held count until the next hold or the release, and the release jumps to the running count.
void HoldTickCount(bool hold) {
    HeldTick().store(hold ? std::int64_t{RunningTickCount()} : kNotHeld, std::memory_order_relaxed);
}

LocalTime GetLocalTime() {
    // The system time as the timer interrupt last updated it, as GetLocalTime reads it: a few
    // milliseconds coarse, and several times cheaper than reading the hardware clock.
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // The calendar of a second is worked out once per thread: a change of the time zone shows
    // from the next second on.
    thread_local time_t cached_second = -1;
    thread_local tm parts{};
    if (ts.tv_sec != cached_second) {
        localtime_r(&ts.tv_sec, &parts);
        cached_second = ts.tv_sec;
    }
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The weekday
    // stays as it is, with 0 for Sunday.
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_wday,        parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,
                     parts.tm_sec,         static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t UnixTimeNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::int64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
    // A FILETIME unit is 100 ns, so a second holds 10000000 of them and smaller remainders are
    // dropped: 0 s and 1550 ns give 116444736000000015.
    return (seconds + kSecondsFrom1601To1970) * 10000000 + nanoseconds / 100;
}

std::int64_t FileTimeNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

std::optional<std::int64_t> MakeLocalTime(const CalendarTime& time, bool* dstInEffect) {
    tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    parts.tm_isdst = time.isDst;
    // -1 is also the valid result for one second before 1970 UTC, so only errno, cleared here,
    // tells it from a failure.
    errno = 0;
    time_t result = mktime(&parts);
    if (result == static_cast<time_t>(-1) && errno != 0)
        return std::nullopt;
    // mktime has overwritten tm_isdst with what applies at that time, so this holds even when the
    // caller passed a negative isDst.
    if (dstInEffect != nullptr)
        *dstInEffect = parts.tm_isdst > 0;
    return static_cast<std::int64_t>(result);
}

std::optional<CalendarTime> ToLocalCalendar(std::int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    tm parts{};
    // Null when the year does not fit tm's int.
    if (localtime_r(&t, &parts) == nullptr)
        return std::nullopt;
    return CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min,         parts.tm_sec,     parts.tm_isdst};
}

void SleepMs(std::uint32_t ms) {
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // An interrupted nanosleep stores the time left in request, so the next round sleeps only the
    // rest and a signal does not lengthen or cut short the wait.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void YieldThread() {
    sched_yield();
}

}  // namespace platform
