/*
 * Converts between the configuration file's local time text and seconds since 1970. ParseTime
 * scans five numbers, checks their ranges and lets the platform turn them into a time; FormatTime
 * goes the other way through the local calendar. Both work to the minute, so the seconds of a
 * formatted time do not survive a round trip.
 */
#include "logex/LogTime.h"

#include <cwchar>

#include "platform/clock.h"
#include "platform/format.h"

namespace KZLOGEX {
namespace {

// The years that the four digits of the text and the system's time conversion both hold.
constexpr unsigned kFirstYear = 1970;
constexpr unsigned kLastYear = 9999;

}  // namespace

std::int64_t ParseTime(std::wstring_view text) {
    // swscanf reads up to a NUL, which a string_view does not promise, so the text is copied
    // first.
    std::wstring terminated(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (std::swscanf(terminated.c_str(), L"%04u.%02u.%02u-%02u:%02u", &year, &month, &day, &hour,
                     &minute) != 5) {
        return kTimeUnset;
    }
    // Fields outside the calendar would be carried into the neighbouring ones, and
    // "0000.00.00-00:00" into a year before 0 that is written back as 4294967295.
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59) {
        return kTimeUnset;
    }
    platform::CalendarTime calendar = {static_cast<int>(year),
                                       static_cast<int>(month),
                                       static_cast<int>(day),
                                       static_cast<int>(hour),
                                       static_cast<int>(minute),
                                       0,
                                       0};
    // The first conversion is made without isDst and reports whether daylight time applies on that
    // date. If it does, the same fields are converted again with isDst set, so that the hour is
    // taken as daylight time.
    bool dst = false;
    std::optional<std::int64_t> time = platform::MakeLocalTime(calendar, &dst);
    if (time && dst) {
        calendar.isDst = 1;
        time = platform::MakeLocalTime(calendar, &dst);
    }
    return time.value_or(kTimeUnset);
}

bool FormatTime(std::int64_t time, std::wstring& text) {
    text.clear();
    if (time == kTimeUnset)
        return false;
    std::optional<platform::CalendarTime> calendar = platform::ToLocalCalendar(time);
    if (!calendar)
        return false;
    std::optional<std::wstring> formatted = platform::FormatWide(
        L"%04u.%02u.%02u-%02u:%02u", static_cast<unsigned>(calendar->year),
        static_cast<unsigned>(calendar->month), static_cast<unsigned>(calendar->day),
        static_cast<unsigned>(calendar->hour), static_cast<unsigned>(calendar->minute));
    if (!formatted)
        return false;
    // A four-digit year gives 16 characters, as in "2024.05.01-08:30"; the cut at 31 matters only
    // for longer years.
    text = formatted->substr(0, kTimeTextChars - 1);
    return true;
}

}  // namespace KZLOGEX
