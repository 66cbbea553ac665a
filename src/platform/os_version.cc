#include "platform/os_version.h"

#include <cstdio>
#include <string>

namespace platform {

std::optional<OsVersion> ParseOsVersion(std::string_view text) {
    const std::string terminated(text);
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(terminated.c_str(), "%u.%u", &major, &minor) != 2)
        return std::nullopt;
    return OsVersion{major, minor};
}

}  // namespace platform
