// The tick count is GetTickCount's, local time GetLocalTime's, file times the system's FILETIME;
// calendar conversions follow the C runtime's mktime and localtime.
#include "platform/clock.h"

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

std::int64_t clock_source::MakeTime(std::tm& parts) {
    return ::_mktime64(&parts);
}

bool clock_source::LocalParts(std::int64_t unixSeconds, std::tm& parts) {
    const __time64_t t = unixSeconds;
    return ::_localtime64_s(&parts, &t) == 0;
}

void SleepMs(std::uint32_t ms) {
    ::Sleep(ms);
}

void YieldThread() {
    if (!::SwitchToThread())
        ::Sleep(0);
}

}  // namespace platform
