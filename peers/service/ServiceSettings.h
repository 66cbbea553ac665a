// Settings of the service endpoint.
#pragma once

#include <cstdint>

namespace kzservice {

// How long a new connection may take to greet the service before it is dropped.
inline constexpr std::uint32_t kHelloTimeoutMs = 5000;
// The endpoint folder's mode: the owner and the machine root's group, nobody else.
inline constexpr std::uint32_t kEndpointFolderMode = 0770;

}  // namespace kzservice
