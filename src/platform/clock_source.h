// What each side of the layer reads from its own system for the clock's shared part: the
// monotonic milliseconds under the tick count, and the C runtime's calendar conversions.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform::clock_source {

// Milliseconds since an arbitrary start; they never jump and never wrap.
std::int64_t MonotonicMilliseconds();

// mktime: the local calendar time in parts (which it normalises, and where it sets tm_isdst) as
// seconds since 1970; -1 with errno set when it fails.
std::int64_t MakeTime(std::tm& parts);
// localtime of seconds since 1970; false when it fails.
bool LocalParts(std::int64_t unix_seconds, std::tm& parts);

}  // namespace platform::clock_source
