// Where the SDK knocks: the settings file knockcore.conf beside the SDK. One "name = value" per
// line; empty lines and lines starting with '#' are skipped. Names: gateway (IPv4 address,
// default 127.0.0.1), udp_port and tcp_port (1 to 65535, default 62201 each), access_port (the
// protected port the knock asks for, 0 to 65535, default 0: the gateway's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace knockcore {

inline constexpr const wchar_t* kGatewaySettingsFile = L"knockcore.conf";
inline constexpr std::uint16_t kDefaultKnockPort = 62201;
// The largest settings file read; a longer one is refused.
inline constexpr std::size_t kMaxGatewaySettingsBytes = 4096;

struct GatewaySettings {
    std::string gateway = "127.0.0.1";
    std::uint16_t udpPort = kDefaultKnockPort;
    std::uint16_t tcpPort = kDefaultKnockPort;
    std::uint16_t accessPort = 0;
};

// The settings in text; empty with the reason (and the line) in *error otherwise.
std::optional<GatewaySettings> ParseGatewaySettings(std::string_view text, std::string* error);

}  // namespace knockcore
