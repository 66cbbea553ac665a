// The tool's per-machine key file,
//   <machine root>/ProgramData/Vantrel/Kmrs/VtQivutils/machine.key
// in a folder that only its owner may enter: 52 bytes, "QVK1" then the SM4 key (16 bytes)
// and the HMAC key (32 bytes), random, owner-only (0600). The first user of the tool on a
// machine creates it; concurrent first users agree on one key, and a link or a file of
// another owner at its place is refused, never followed or overwritten.
#pragma once

#include <optional>
#include <string>

#include "ToolKey.h"

namespace qivutils {

// The key, created when the machine has none yet. Empty when the key file or its folder is
// unusable; problem then says why (no key material in it).
std::optional<ToolKey> LoadOrCreateMachineKey(std::string* problem);

}  // namespace qivutils
