// printf with the Windows rules that the log formats assume. In a wide format "%s" takes wide
// text and "%S" narrow text; in a narrow format "%s" takes narrow text and "%S" wide text.
// Length modifiers h, l, ll, I64, z and the flags, width and precision of the C runtime are
// supported; "%n" is refused. Narrow arguments are text in the ANSI code page.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

namespace platform {

// Empty optional when the format is malformed; the argument list is then partly consumed.
std::optional<std::wstring> FormatWideV(const wchar_t* format, va_list args);
std::optional<std::string> FormatNarrowV(const char* format, va_list args);

std::optional<std::wstring> FormatWide(const wchar_t* format, ...);
std::optional<std::string> FormatNarrow(const char* format, ...);

}  // namespace platform
