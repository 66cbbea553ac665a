// Settings of the IPC library.
#pragma once

#include <cstdint>

namespace kzipc {

// How long OpenPipe waits for the service's welcome after connecting.
inline constexpr std::uint32_t kHandshakeTimeoutMs = 5000;

// Builds for the failure tests of the library's users (build/peers/kzipc/variants/): one whose
// GetKzIpcManager gives null, one whose pipes refuse every handler. The normal build has neither.
#ifndef KZ_KZIPC_NULL_MANAGER
#define KZ_KZIPC_NULL_MANAGER 0
#endif
#ifndef KZ_KZIPC_REFUSE_REGISTRATION
#define KZ_KZIPC_REFUSE_REGISTRATION 0
#endif
inline constexpr bool kNullManager = KZ_KZIPC_NULL_MANAGER != 0;
inline constexpr bool kRefuseRegistration = KZ_KZIPC_REFUSE_REGISTRATION != 0;

}  // namespace kzipc
