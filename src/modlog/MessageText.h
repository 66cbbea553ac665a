// Log messages formatted by the printf rules of platform/format.h (Windows' rules: in a wide
// format "%s" takes wide text and "%S" narrow text) into a buffer that the caller reuses.
#pragma once

#include <cstdarg>

#include "modlog/TextBuffer.h"

namespace modlog {

// Replaces text with the formatted message. False when the format is refused ("%n", a
// malformed conversion); text is then empty. The conversions that log calls use most (integers
// and text without flags, width or precision) are formatted here without allocating; any other
// format goes through platform::FormatWideV or FormatNarrowV, with the same result.
bool FormatMessageText(const wchar_t* format, va_list args, TextBuffer<wchar_t>& text);
bool FormatMessageText(const char* format, va_list args, TextBuffer<char>& text);

}  // namespace modlog
