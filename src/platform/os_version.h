// The version of the Win32 system whose behaviour the layer stands for. Code that chooses
// between Win32 behaviours by version asks here. Where the system is not Windows, the setting
// KZ_OS_VERSION ("major.minor", default "10.0", read on every call) answers.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

inline constexpr const char* kOsVersionVariable = "KZ_OS_VERSION";

struct OsVersion {
    std::uint32_t major;
    std::uint32_t minor;
};

// The extended version record (RtlGetVersion); empty when it cannot be had.
std::optional<OsVersion> QueryOsVersion();

}  // namespace platform
