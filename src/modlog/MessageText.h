// Log messages formatted by the layer's printf rules (platform/format.h: in a wide format "%s"
// takes wide text and "%S" narrow text) into a buffer that the caller reuses.
#pragma once

#include <cstdarg>

#include "modlog/TextBuffer.h"

namespace modlog {

// Replaces text with the formatted message, up to platform::kMaxFormattedChars characters of it
// (what is beyond is cut, which is not a failure): a message longer than the buffer's storage
// moves it to the heap. False when the format is refused ("%n", a malformed conversion);
// text is then empty. A message that fits allocates nothing.
bool FormatMessageText(const wchar_t* format, va_list args, TextBuffer<wchar_t>& text);
bool FormatMessageText(const char* format, va_list args, TextBuffer<char>& text);

}  // namespace modlog
