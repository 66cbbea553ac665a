// Where the debugger output goes beyond the capture of tests: each side of the layer's own sink.
#pragma once

#include <string_view>

namespace platform::debug_output_sink {

// The debugger of the system where it has one, and the target of the setting.
void Write(std::wstring_view text);

}  // namespace platform::debug_output_sink
