// Echo requests as both sides of the layer read them from a raw IPv4 socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// The payload of the echo request that an IPv4 packet (header included) carries, copied into
// buffer (cut to its size: *truncated tells); empty when the packet holds no echo request.
std::optional<std::size_t> CopyEchoRequestPayload(std::span<const std::uint8_t> packet,
                                                  std::span<std::uint8_t> buffer, bool* truncated);

}  // namespace platform
