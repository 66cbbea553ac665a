// The device identifier that KzGetMidA hands out.
#pragma once

#include <string>

namespace kzcommon {

// 40 upper-case hexadecimal characters derived from the system's machine identifier (the
// computer name when the system records none) and the machine root, so that the identifier is
// stable for one installation and differs between installations.
std::string DeviceIdentifier();

}  // namespace kzcommon
