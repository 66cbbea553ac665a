/*
 * Turns two environment variables into checked settings; the problem text is written only for a
 * value that is rejected.
 */
#include "VhdSettings.h"

#include <cstdlib>
#include <string_view>

namespace vtvhd {

std::optional<char> DriveLetter(std::string* problem) {
    const char* text = std::getenv(kDriveVariable);
    if (text == nullptr)
        return kDefaultDrive;
    const std::string_view value(text);
    if (value.size() == 1 && value[0] >= 'A' && value[0] <= 'Z')
        return value[0];
    // The sum is an int, hence the cast: 'c' - 'a' + 'A' gives 'C'.
    if (value.size() == 1 && value[0] >= 'a' && value[0] <= 'z')
        return static_cast<char>(value[0] - 'a' + 'A');
    *problem = std::string(kDriveVariable) + " is not one letter A-Z";
    return std::nullopt;
}

FailurePoint ConfiguredFailure(std::string* problem) {
    const char* text = std::getenv(kFailVariable);
    // An empty value counts as unset here, whereas DriveLetter refuses one because its size is 0.
    if (text == nullptr || *text == '\0')
        return FailurePoint::kNone;
    const std::string_view value(text);
    if (value == "instance")
        return FailurePoint::kInstance;
    if (value == "start")
        return FailurePoint::kStart;
    *problem = std::string(kFailVariable) + " is neither \"instance\" nor \"start\"; ignored";
    return FailurePoint::kNone;
}

}  // namespace vtvhd
