#include <cstdlib>

#include "platform/os_version.h"

namespace platform {

std::optional<OsVersion> QueryOsVersion() {
    const char* text = std::getenv(kOsVersionVariable);
    if (text == nullptr || *text == '\0')
        return OsVersion{10, 0};
    return ParseOsVersion(text);
}

}  // namespace platform
