// The tick count is CLOCK_MONOTONIC in milliseconds; local time comes from localtime_r.
#include "platform/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <ctime>

#include "platform/clock_source.h"

namespace platform {

std::int64_t clock_source::MonotonicMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t clock_source::MakeTime(tm& parts) {
    return static_cast<std::int64_t>(mktime(&parts));
}

bool clock_source::LocalParts(std::int64_t unixSeconds, tm& parts) {
    const time_t t = static_cast<time_t>(unixSeconds);
    return localtime_r(&t, &parts) != nullptr;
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

std::int64_t FileTimeNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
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
