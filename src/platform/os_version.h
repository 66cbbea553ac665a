// The version of the Win32 system whose behaviour the layer stands for. Code that chooses
// between Win32 behaviours by version asks here. The setting KZ_OS_VERSION ("major.minor", read
// on every call) answers where it is set; otherwise Windows answers for itself, and elsewhere the
// answer is 10.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr const char* kOsVersionVariable = "KZ_OS_VERSION";

struct OsVersion {
    std::uint32_t major;
    std::uint32_t minor;
};

// The extended version record (RtlGetVersion); empty when it cannot be had.
std::optional<OsVersion> QueryOsVersion();

// A "major.minor" text as a version; empty when it is none.
std::optional<OsVersion> ParseOsVersion(std::string_view text);

}  // namespace platform
