// The machine's network adapters with their hardware and IP addresses (IP Helper's adapter list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetworkAdapter {
    std::wstring name;
    std::vector<std::uint8_t> hardwareAddress;  // empty when the adapter has none
    std::vector<std::wstring> ipv4Addresses;    // dotted text, "192.0.2.7"
    std::vector<std::wstring> ipv6Addresses;    // RFC 5952 text, "fe80::1"
    bool isUp = false;
    bool isLoopback = false;
};

// Every adapter in the system's order (the order in which the system lists them), the loopback
// adapter included. Empty optional when the list cannot be had.
std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters();

// The longest hardware address that the adapter-info list carries; longer ones are cut to it.
inline constexpr std::size_t kMaxAdapterAddressLength = 8;

// The adapter-info list (GetAdaptersInfo): in the system's order, every adapter that has a
// hardware address, without the loopback adapter, each address at most kMaxAdapterAddressLength
// bytes. Empty optional when the list cannot be had.
std::optional<std::vector<NetworkAdapter>> ListAdapterInfo();

}  // namespace platform
