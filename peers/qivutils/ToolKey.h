// The crypto tool's per-machine key: an SM4 key for the cipher and a separate key for the
// HMAC-SM3 tag.
#pragma once

#include <array>
#include <cstdint>

namespace qivutils {

struct ToolKey {
    std::array<std::uint8_t, 16> cipher;
    std::array<std::uint8_t, 32> mac;
};

}  // namespace qivutils
