// The command line and fixed values of kz_gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "CommandLine.h"

namespace kzgateway {

// The gateway listens on loopback only.
inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultKnockPort = 62201;
inline constexpr std::int64_t kDefaultWindowSeconds = 30;
inline constexpr std::uint32_t kDefaultOpenSeconds = 30;
// Bounds on what the gateway keeps: nonces per client, addresses let in at a time.
inline constexpr std::size_t kMaxNoncesPerClient = 1024;
inline constexpr std::size_t kMaxOpenAddresses = 4096;
// A TCP knock must be in whole this long after its connection was accepted.
inline constexpr std::uint32_t kTcpKnockTimeoutMs = 500;
// The management server's files in its state folder.
inline constexpr const wchar_t* kClientsFile = L"clients.db";
inline constexpr const wchar_t* kExchangeKeyFile = L"exchange_key.pem";
// The journal below <machine root>/temp/peers/.
inline constexpr const wchar_t* kJournalFile = L"kz_gateway.log";

enum class AccessKind { kAllowList, kNftables };

struct GatewayOptions {
    std::string stateFolder;
    std::uint16_t udpPort = kDefaultKnockPort;
    std::uint16_t tcpPort = kDefaultKnockPort;
    std::uint16_t protectedPort = 0;
    std::int64_t windowSeconds = kDefaultWindowSeconds;
    std::uint32_t openSeconds = kDefaultOpenSeconds;
    AccessKind access = AccessKind::kAllowList;
    std::string nftProgram = "/usr/sbin/nft";
};

// The program's options and usage, for kzcli::Parse.
extern const kzcli::Program kCommandLine;

// The options of a command line that kzcli::Parse accepted; empty, with refusal set, when a
// value is out of its range or --state-dir is missing.
std::optional<GatewayOptions> ReadGatewayOptions(const kzcli::ParsedLine& line,
                                                 kzcli::Refusal& refusal);

}  // namespace kzgateway
