// printf with the Windows rules that the log formats assume. In a wide format "%s" takes wide
// text and "%S" narrow text; in a narrow format "%s" takes narrow text and "%S" wide text.
// Length modifiers h, l, ll, I64, z and the flags, width and precision of the C runtime are
// supported; "%n" is refused. Narrow arguments are text in the ANSI code page.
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

}  // namespace platform
