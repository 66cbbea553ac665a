/*
 * Keeps each string in one malloc block of byte count, units and terminator, and hands out a
 * pointer just past the count. Reading the length and freeing both step back by kCountSize, so
 * they work only on pointers that AllocSysString returned.
 */
#include "platform/system_string.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {
namespace {

constexpr std::size_t kCountSize = sizeof(std::uint32_t);

}  // namespace

// The block comes from the C library's malloc, which every module of the process shares, so any
// module may free it.
SysString AllocSysString(const char16_t* text, std::uint32_t length) {
    // The longest text whose count, units and terminator together fit 32 bits: (4294967295 - 4 -
    // 2) / 2 = 2147483644. The multiplication below therefore cannot wrap.
    constexpr std::uint32_t kMaxLength =
        (std::numeric_limits<std::uint32_t>::max() - kCountSize - sizeof(char16_t)) /
        sizeof(char16_t);
    if (length > kMaxLength)
        return nullptr;
    const std::uint32_t bytes = length * static_cast<std::uint32_t>(sizeof(char16_t));
    auto* block = static_cast<unsigned char*>(std::malloc(kCountSize + bytes + sizeof(char16_t)));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &bytes, kCountSize);
    auto* units = reinterpret_cast<char16_t*>(block + kCountSize);
    if (text != nullptr)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    // The terminator is outside the stored count.
    units[length] = u'\0';
    return units;
}

std::uint32_t SysStringLength(const char16_t* text) {
    if (text == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - kCountSize, kCountSize);
    return bytes / static_cast<std::uint32_t>(sizeof(char16_t));
}

void FreeSysString(SysString text) {
    if (text != nullptr)
        std::free(reinterpret_cast<unsigned char*>(text) - kCountSize);
}

}  // namespace platform
