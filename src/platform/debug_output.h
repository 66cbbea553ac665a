// The debugger output (OutputDebugStringW). Process-wide and silent by default. The environment
// variable KZ_DEBUG_OUTPUT, read on every call, sends it to "stderr" or appends it as UTF-8
// lines to the file it names.
#pragma once

#include <string_view>

namespace platform {

inline constexpr const char* kDebugOutputVariable = "KZ_DEBUG_OUTPUT";

void OutputDebugText(std::wstring_view text);

}  // namespace platform
