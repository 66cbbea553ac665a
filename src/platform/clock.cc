// The tick count's offset and hold for tests, the FILETIME arithmetic and the calendar
// conversions, the same on every platform.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/clock_source.h"
#include "platform/test_hooks.h"

namespace platform {
namespace {

std::int64_t OffsetFromEnvironment() {
    const char* text = std::getenv(kTickOffsetVariable);
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

std::atomic<std::int64_t>& TickOffset() {
    static std::atomic<std::int64_t> offset{OffsetFromEnvironment()};
    return offset;
}

constexpr std::int64_t kNotHeld = -1;

std::atomic<std::int64_t>& HeldTick() {
    static std::atomic<std::int64_t> held{kNotHeld};
    return held;
}

std::uint32_t RunningTickCount() {
    return static_cast<std::uint32_t>(clock_source::MonotonicMilliseconds() +
                                      TickOffset().load(std::memory_order_relaxed));
}

}  // namespace

std::uint32_t TickCount() {
    const std::int64_t held = HeldTick().load(std::memory_order_relaxed);
    return held == kNotHeld ? RunningTickCount() : static_cast<std::uint32_t>(held);
}

void SetTickOffset(std::int64_t offsetMs) {
    TickOffset().store(offsetMs, std::memory_order_relaxed);
}

void HoldTickCount(bool hold) {
    HeldTick().store(hold ? std::int64_t{RunningTickCount()} : kNotHeld, std::memory_order_relaxed);
}

std::int64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
    return (seconds + kSecondsFrom1601To1970) * 10000000 + nanoseconds / 100;
}

std::optional<std::int64_t> MakeLocalTime(const CalendarTime& time, bool* dstInEffect) {
    std::tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    parts.tm_isdst = time.isDst;
    errno = 0;
    const std::int64_t result = clock_source::MakeTime(parts);
    if (result == -1 && errno != 0)
        return std::nullopt;
    if (dstInEffect != nullptr)
        *dstInEffect = parts.tm_isdst > 0;
    return result;
}

std::optional<CalendarTime> ToLocalCalendar(std::int64_t unixSeconds) {
    std::tm parts{};
    if (!clock_source::LocalParts(unixSeconds, parts))
        return std::nullopt;
    return CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min,         parts.tm_sec,     parts.tm_isdst};
}

}  // namespace platform
