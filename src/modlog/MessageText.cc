/*
 * Formats a printf message in at most two passes, one template serving wide and narrow text
 * through the FormatInto overloads. Each pass leaves the text as long as the capacity it offered,
 * so Format must then cut or empty it.
 */
#include "modlog/MessageText.h"

#include <algorithm>

#include "platform/format.h"

namespace modlog {
namespace {

platform::FormatResult FormatInto(wchar_t* out, std::size_t capacity, const wchar_t* format,
                                  va_list args) {
    return platform::FormatWideInto(out, capacity, format, args);
}
platform::FormatResult FormatInto(char* out, std::size_t capacity, const char* format,
                                  va_list args) {
    return platform::FormatNarrowInto(out, capacity, format, args);
}

template <typename Char>
platform::FormatResult Attempt(const Char* format, va_list args, TextBuffer<Char>& text,
                               std::size_t capacity) {
    text.clear();
    va_list attempt;
    // Reading a va_list uses it up, so each pass reads a copy and args stays good for a second.
    va_copy(attempt, args);
    const platform::FormatResult result =
        FormatInto(text.Extend(capacity), capacity, format, attempt);
    va_end(attempt);
    return result;
}

// Formats into the text's storage as it stands; a cut result is formatted once more, into
// storage of its whole length. Neither attempt takes more than the formatter's bound.
template <typename Char>
bool Format(const Char* format, va_list args, TextBuffer<Char>& text) {
    constexpr std::size_t kMaxCapacity = platform::kMaxFormattedChars + 1;
    platform::FormatResult result =
        Attempt(format, args, text, std::clamp<std::size_t>(text.capacity(), 1, kMaxCapacity));
    // The added one is room for the terminator: 1500 characters meeting a capacity of 1024 are
    // formatted again with 1501, for which the buffer grows to 2048.
    if (result.truncated && !result.rejected)
        result = Attempt(format, args, text, std::min(result.full_length + 1, kMaxCapacity));
    if (result.rejected) {
        text.clear();
        return false;
    }
    // Drops the terminator and unused tail that Extend counted in.
    text.truncate(result.length);
    return true;
}

}  // namespace

bool FormatMessageText(const wchar_t* format, va_list args, TextBuffer<wchar_t>& text) {
    return Format(format, args, text);
}

bool FormatMessageText(const char* format, va_list args, TextBuffer<char>& text) {
    return Format(format, args, text);
}

}  // namespace modlog
