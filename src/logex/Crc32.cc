/*
 * Table-driven CRC-32 that takes one byte per step; the table is computed at compile time, so
 * nothing needs initialising.
 */
#include "logex/Crc32.h"

#include <array>

namespace KZLOGEX {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// Entry n is byte n after eight shift steps. For n = 128, seven plain shifts leave 1 and the
// eighth yields the polynomial itself.
constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? kPolynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Crc32(std::uint32_t previous, const void* bytes, std::ptrdiff_t length) {
    if (bytes == nullptr || length < 1)
        return previous;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    // Undoes the previous call's final inversion, which is what makes chaining work.
    std::uint32_t crc = ~previous;
    for (std::ptrdiff_t i = 0; i < length; ++i)
        crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

}  // namespace KZLOGEX
