#include "platform/icmp_echo.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kEchoHeaderSize = 8;
}  // namespace

std::optional<std::size_t> CopyEchoRequestPayload(std::span<const std::uint8_t> packet,
                                                  std::span<std::uint8_t> buffer, bool* truncated) {
    if (packet.empty())
        return std::nullopt;
    const std::size_t ip_header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (ip_header < 20 || packet.size() < ip_header + kEchoHeaderSize ||
        packet[ip_header] != kEchoRequest || packet[ip_header + 1] != 0) {
        return std::nullopt;
    }
    const std::size_t payload = packet.size() - ip_header - kEchoHeaderSize;
    const std::size_t kept = std::min(payload, buffer.size());
    std::memcpy(buffer.data(), packet.data() + ip_header + kEchoHeaderSize, kept);
    *truncated = payload > buffer.size();
    return kept;
}

}  // namespace platform
