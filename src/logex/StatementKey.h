// The statement key: a 32-bit value identifying one logging statement, by the base name of its
// source file and its format text. The control block's LogCrc and the DiscardCrc list hold such
// keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KZLOGEX {

inline constexpr std::size_t kKeyNameUnits = 255;          // UTF-16 units of the name
inline constexpr std::size_t kKeyFormatUnits = 256;        // UTF-16 units of the format
inline constexpr std::size_t kKeyNarrowFormatBytes = 512;  // of a narrow format, before conversion

// Crc32 over the UTF-16LE bytes of the source's base name with A-Z lowered, continued over those
// of the format text: the wide format, or else the narrow format converted from code page 936;
// with neither, the name alone. A null source contributes nothing.
std::uint32_t StatementKey(const wchar_t* source_base_name, const wchar_t* wide_format,
                           const char* narrow_format);

}  // namespace KZLOGEX
