// Reads a little-endian 32-bit field of a shared layout from its raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kztest {

inline std::uint32_t WordAt(const std::uint8_t* bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

}  // namespace kztest
