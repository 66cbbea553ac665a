// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register inverted before and after),
// computed by zlib: Crc32(Crc32(0, a), b) is the CRC of a followed by b.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KZLOGEX {

// A null pointer or a length below 1 returns previous unchanged.
std::uint32_t Crc32(std::uint32_t previous, const void* bytes, std::ptrdiff_t length);

}  // namespace KZLOGEX
