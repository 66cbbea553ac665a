#include "modlog/RecordText.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/text.h"

namespace modlog {
namespace {

constexpr std::u16string_view kLineEnd = u"\r\n";

// Levels outside ERROR..TRACE have no name; their header shows "[]".
std::u16string_view LevelName(int level) {
    switch (level) {
        case 1:
            return u"ERROR";
        case 2:
            return u"DEBUG";
        case 3:
            return u"TRACE";
        default:
            return u"";
    }
}

// As printf's "%0<width>d" and "%d" print value (the sign counts towards the width) and "%lu".
template <typename Out>
void AppendDecimal(Out& out, long long value, std::size_t width = 0) {
    char reversed[24];
    std::size_t n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        out.push_back(u'-');
    const std::size_t digitsWidth = width > (value < 0 ? 1 : 0) ? width - (value < 0 ? 1 : 0) : 0;
    for (std::size_t i = n; i < digitsWidth; ++i)
        out.push_back(u'0');
    while (n > 0)
        out.push_back(static_cast<char16_t>(reversed[--n]));
}

// A fixed array seen as an output of units.
struct StampOut {
    Stamp& stamp;
    void push_back(char16_t unit) { stamp.units[stamp.size++] = unit; }
};

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

void AppendAnsi(TextBuffer<char16_t>& record, std::string_view ansi) {
    const std::size_t before = record.size();
    // A UTF-16 unit never takes less than one byte of the ANSI text.
    char16_t* out = record.Extend(ansi.size());
    record.truncate(before + platform::AnsiToUtf16(ansi, out, ansi.size()));
}

void AppendWide(TextBuffer<char16_t>& record, std::wstring_view wide) {
    const std::size_t before = record.size();
    // Two units at most for each character.
    char16_t* out = record.Extend(2 * wide.size());
    record.truncate(before + platform::WideToUtf16(wide, out, 2 * wide.size()));
}

}  // namespace

Stamp MakeStamp(const platform::CalendarTime& time) {
    Stamp stamp{};
    StampOut out{stamp};
    AppendDecimal(out, time.year, 4);
    out.push_back(u'-');
    AppendDecimal(out, time.month, 2);
    out.push_back(u'-');
    AppendDecimal(out, time.day, 2);
    out.push_back(u' ');
    AppendDecimal(out, time.hour, 2);
    out.push_back(u':');
    AppendDecimal(out, time.minute, 2);
    out.push_back(u':');
    AppendDecimal(out, time.second, 2);
    return stamp;
}

std::size_t BuildRecord(TextBuffer<char16_t>& record, std::u16string_view stamp,
                        const RecordHeader* header, std::wstring_view message, bool lineEnd) {
    record.clear();
    if (header != nullptr) {
        record.append(stamp);
        record.append(u" [");
        record.append(LevelName(header->level));
        record.append(u"] [");
        AppendDecimal(record, platform::CurrentProcessId());
        record.append(u"]_[");
        AppendDecimal(record, platform::CurrentThreadId());
        record.append(u"] func: ");
        AppendAnsi(record, header->functionName ? header->functionName : "");
        record.append(u" line: ");
        AppendDecimal(record, header->line);
        record.append(u" ---->");
        if (record.size() > kMaxHeaderUnits) {
            record.truncate(kMaxHeaderUnits);
            // Never leave half of a surrogate pair behind.
            if (IsHighSurrogate(record.data()[record.size() - 1]))
                record.truncate(record.size() - 1);
        }
    }
    const std::size_t headerUnits = record.size();
    AppendWide(record, message);
    if (lineEnd)
        record.append(kLineEnd);
    return headerUnits;
}

}  // namespace modlog
