#include "logex/Crc32.h"

#include <zlib.h>

namespace KZLOGEX {

std::uint32_t Crc32(std::uint32_t previous, const void* bytes, std::ptrdiff_t length) {
    if (bytes == nullptr || length < 1)
        return previous;
    return static_cast<std::uint32_t>(
        crc32_z(previous, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}

}  // namespace KZLOGEX
