// The bytes of one record as UTF-16: header, message, CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modlog/TextBuffer.h"
#include "platform/clock.h"

namespace modlog {

// "YYYY-MM-DD hh:mm:ss", the header's date and time parts with the blank between them.
struct Stamp {
    static constexpr std::size_t kUsualUnits = 19;  // any year from 1000 to 9999
    static constexpr std::size_t kMaxUnits = 72;    // six fields of any int, five separators
    char16_t units[kMaxUnits];
    std::size_t size;

    std::u16string_view view() const { return {units, size}; }
};
Stamp MakeStamp(const platform::LocalTime& time);

// What the header shows besides the stamp and the process.
struct RecordHeader {
    int level;
    const char* functionName;  // narrow (ANSI) text; null shows as empty
    int line;
    // The writer's: another thread may build the record again for a stamp of another length.
    std::uint32_t threadId;
};

inline constexpr std::size_t kMaxHeaderUnits = 2047;

// Replaces record with the header (when header is given; cut at kMaxHeaderUnits), the message
// and, when lineEnd is set, CR LF. Returns the length of the header. The header starts with the
// stamp, so a stamp of the same length may later replace it in place.
std::size_t BuildRecord(TextBuffer<char16_t>& record, std::u16string_view stamp,
                        const RecordHeader* header, std::wstring_view message, bool lineEnd);

}  // namespace modlog
