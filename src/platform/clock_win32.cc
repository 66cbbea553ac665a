// The tick count is GetTickCount's, local time GetLocalTime's, file times the system's FILETIME;
// calendar conversions follow the C runtime's mktime and localtime.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#include "platform/clock_source.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

}  // namespace

std::int64_t clock_source::MonotonicMilliseconds() {
    // GetTickCount is the low 32 bits of this count.
    return static_cast<std::int64_t>(::GetTickCount64());
}

LocalTime GetLocalTime() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
                     now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
}

std::int64_t FileTimeNow() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                     now.dwLowDateTime);
}

std::int64_t UnixTimeNow() {
    return (FileTimeNow() - kFileTimeOf1970) / kFileTimeUnitsPerSecond;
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
    const __time64_t result = ::_mktime64(&parts);
    if (result == -1 && errno != 0)
        return std::nullopt;
    if (dstInEffect != nullptr)
        *dstInEffect = parts.tm_isdst > 0;
    return static_cast<std::int64_t>(result);
}

std::optional<CalendarTime> ToLocalCalendar(std::int64_t unixSeconds) {
    const __time64_t t = unixSeconds;
    std::tm parts{};
    if (::_localtime64_s(&parts, &t) != 0)
        return std::nullopt;
    return CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min,         parts.tm_sec,     parts.tm_isdst};
}

void SleepMs(std::uint32_t ms) {
    ::Sleep(ms);
}

void YieldThread() {
    if (!::SwitchToThread())
        ::Sleep(0);
}

}  // namespace platform
