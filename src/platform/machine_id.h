// The identity the operating system gives this machine.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The machine's identifier as the system records it (a stable text, set at installation); empty
// optional when the system records none.
std::optional<std::string> ReadMachineId();

}  // namespace platform
