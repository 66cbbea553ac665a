// Names of the engine's named objects: the logger name and a suffix joined with "%s_%s" into a
// buffer of 128 wide characters, cut when longer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace KZLOGEX {

inline constexpr std::size_t kObjectNameChars = 128;  // with the terminator
// The front and the monitor keep the logger name that names their events in this many wide
// characters, the terminator included.
inline constexpr std::size_t kLoggerNameChars = 128;

// The logger name alone when the suffix is empty.
std::wstring MakeObjectName(std::wstring_view logger, std::wstring_view suffix);

}  // namespace KZLOGEX
