/*
 * Answers 10.0 when the setting is unset or empty, otherwise the two numbers it holds: "6.1" gives
 * {6, 1}, "10" gives nothing.
 */
#include "platform/os_version.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

std::optional<OsVersion> QueryOsVersion() {
    const char* text = std::getenv(kOsVersionVariable);
    if (text == nullptr || *text == '\0')
        return OsVersion{10, 0};
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(text, "%u.%u", &major, &minor) != 2)
        return std::nullopt;
    return OsVersion{major, minor};
}

}  // namespace platform
