#include "modlog/RecordText.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/text.h"

namespace modlog {
namespace {

constexpr std::u16string_view kLineEnd = u"\r\n";
// Digits and sign of a 64-bit number, and the zeros of the widest width the stamp asks for.
constexpr std::size_t kMaxDecimalUnits = 24;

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

// As printf's "%0<width>d" and "%d" print value (the sign counts towards the width), and "%lu".
struct Decimal {
    explicit Decimal(long long value, std::size_t width = 0) {
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        char16_t* end = units + sizeof units / sizeof units[0];
        char16_t* first = end;
        do {
            *--first = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        const std::size_t sign = value < 0 ? 1 : 0;
        while (static_cast<std::size_t>(end - first) + sign < width)
            *--first = u'0';
        if (sign)
            *--first = u'-';
        text = std::u16string_view(first, static_cast<std::size_t>(end - first));
    }
    char16_t units[kMaxDecimalUnits];
    std::u16string_view text;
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

Stamp MakeStamp(const platform::LocalTime& time) {
    Stamp stamp{};
    const auto put = [&stamp](std::u16string_view text) {
        std::copy(text.begin(), text.end(), stamp.units + stamp.size);
        stamp.size += text.size();
    };
    put(Decimal(time.year, 4).text);
    put(u"-");
    put(Decimal(time.month, 2).text);
    put(u"-");
    put(Decimal(time.day, 2).text);
    put(u" ");
    put(Decimal(time.hour, 2).text);
    put(u":");
    put(Decimal(time.minute, 2).text);
    put(u":");
    put(Decimal(time.second, 2).text);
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
        record.append(Decimal(platform::CurrentProcessId()).text);
        record.append(u"]_[");
        record.append(Decimal(header->threadId).text);
        record.append(u"] func: ");
        AppendAnsi(record, header->functionName ? header->functionName : "");
        record.append(u" line: ");
        record.append(Decimal(header->line).text);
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
