// Whether a machine root is the default one, whose places are the system's own.
#pragma once

#include <string_view>

namespace platform::win32 {

// root as MachineRoot() gives it; letters compare without regard to case.
bool IsDefaultMachineRoot(std::wstring_view root);

}  // namespace platform::win32
