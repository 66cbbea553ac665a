// This process's views of named mappings, known by their addresses: the lock words that lie in
// them find the mapping after which their holders' marks are named (word_lock_win32.cc).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::win32 {

struct ViewAddress {
    std::wstring mapping;  // the name of the mapping
    std::size_t offset;    // of the address within it
};
// The view of a named mapping that holds the address.
std::optional<ViewAddress> FindView(const void* address);

}  // namespace platform::win32
