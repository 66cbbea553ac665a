// Settings of the IPC library.
#pragma once

#include <cstdint>

namespace kzipc {

// How long OpenPipe waits for the service's welcome after connecting.
inline constexpr std::uint32_t kHandshakeTimeoutMs = 5000;

}  // namespace kzipc
