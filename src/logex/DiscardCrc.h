// The DiscardCrc setting: statement keys written as runs of decimal digits; any other
// character separates them.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace KZLOGEX {

// Empties the set, then inserts every run's value (accumulated in wrapping 32-bit arithmetic)
// except 0.
void ParseDiscardCrc(std::wstring_view text, std::set<std::uint32_t>& keys);

}  // namespace KZLOGEX
