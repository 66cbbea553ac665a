// printf with the Windows rules that the log formats assume. In a wide format "%s" takes wide
// text and "%S" narrow text; in a narrow format "%s" takes narrow text and "%S" wide text.
// Length modifiers h, l, ll, I64, z and the flags, width and precision of the C runtime are
// supported; "%n" is refused. Narrow text (the arguments of a wide format, the result of a narrow
// one) is ANSI text (UTF-8 where the system is not Windows) unless a code page is chosen.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The longest result of a call whose caller names no bound of its own.
inline constexpr std::size_t kMaxFormattedChars = std::size_t{1} << 20;

// Empty optional when the format is malformed; the argument list is then partly consumed. The
// result holds at most max_chars characters, as a caller's buffer of that size would: what does
// not fit is cut, which is not a failure, and a width or precision larger than the result can
// show costs no more than the bound (the rest of the format is still checked).
std::optional<std::wstring> FormatWideV(const wchar_t* format, va_list args,
                                        std::size_t max_chars = kMaxFormattedChars);
std::optional<std::string> FormatNarrowV(const char* format, va_list args,
                                         std::size_t max_chars = kMaxFormattedChars);

std::optional<std::wstring> FormatWide(const wchar_t* format, ...);
std::optional<std::string> FormatNarrow(const char* format, ...);
// The same under the caller's bound.
std::optional<std::wstring> FormatWideBounded(std::size_t max_chars, const wchar_t* format, ...);
std::optional<std::string> FormatNarrowBounded(std::size_t max_chars, const char* format, ...);

// The code page of narrow text: ANSI, or 936 (the "chs" locale's).
enum class NarrowText { kAnsi, kCp936 };

// The error number that the C runtime reports for a format it rejects (EINVAL).
inline constexpr int kFormatRejectedError = 22;

struct FormatResult {
    std::size_t length;       // characters written, without the terminator
    std::size_t full_length;  // characters of the whole result, more than length when it was cut
    bool truncated;           // output was cut to fit, which is not a failure
    bool rejected;            // the format is malformed or null
};

// Formats into a caller's buffer of capacity characters (at least 1): at most capacity - 1 of
// them and a terminating NUL, also when the format is rejected. The whole format is still
// processed after a cut, so that a malformed conversion anywhere is reported. Works without the
// heap except for text in code page 936 and floating-point fields wider than 127 (which take at
// most the capacity and 24 Ki characters more, whatever their width or precision).
FormatResult FormatWideInto(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                            va_list args, NarrowText narrow_text = NarrowText::kAnsi);
FormatResult FormatNarrowInto(char* buffer, std::size_t capacity, const char* format, va_list args,
                              NarrowText narrow_text = NarrowText::kAnsi);

}  // namespace platform
