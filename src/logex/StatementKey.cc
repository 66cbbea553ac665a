/*
 * Computes a statement's key as one running CRC, over the lowered source name and then the format
 * text. Each part is cut to a fixed length, so texts that differ only beyond it share a key.
 */
#include "logex/StatementKey.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "logex/Crc32.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

// Continues the CRC over at most max_units UTF-16 units of text.
std::uint32_t CrcOfUnits(std::uint32_t previous, std::wstring_view text, std::size_t max_units) {
    const std::string bytes = platform::WideToUtf16Le(text);
    // A unit is two bytes, so a format of 300 units contributes its first 512 bytes.
    const std::size_t length = std::min(bytes.size(), 2 * max_units);
    return Crc32(previous, bytes.data(), static_cast<std::ptrdiff_t>(length));
}

}  // namespace

std::uint32_t StatementKey(const wchar_t* source_base_name, const wchar_t* wide_format,
                           const char* narrow_format) {
    std::uint32_t key = 0;
    if (source_base_name != nullptr) {
        const std::wstring name = platform::AsciiLower(source_base_name);
        key = CrcOfUnits(key, name, kKeyNameUnits);
    }
    if (wide_format != nullptr) {
        key = CrcOfUnits(key, wide_format, kKeyFormatUnits);
    } else if (narrow_format != nullptr) {
        // The bound stops the read at 512 bytes even if no terminator comes before that.
        const std::string_view narrow(narrow_format, strnlen(narrow_format, kKeyNarrowFormatBytes));
        key = CrcOfUnits(key, platform::Cp936ToWide(narrow), kKeyFormatUnits);
    }
    return key;
}

}  // namespace KZLOGEX
