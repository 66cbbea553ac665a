// Times of the log configuration file: local time written "%04u.%02u.%02u-%02u:%02u"
// (year.month.day-hour:minute), held as seconds since 1970 with -1 for unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KZLOGEX {

inline constexpr std::int64_t kTimeUnset = -1;
inline constexpr std::size_t kTimeTextChars = 32;  // with the terminator

// kTimeUnset unless all five fields scan and lie in the calendar (years 1970 to 9999).
std::int64_t ParseTime(std::wstring_view text);
// False, with an empty text, for kTimeUnset or a time that has no local calendar form.
bool FormatTime(std::int64_t time, std::wstring& text);

}  // namespace KZLOGEX
