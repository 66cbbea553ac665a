// The command line of kz_mgmt_server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kzmgmt {

struct ServerOptions {
    bool help = false;
    std::string stateFolder;
    std::uint16_t port = 0;
    std::vector<std::string> certificateNames;
    std::string ticketsFile;
    std::string answerFile;
    std::uint32_t delayMs = 0;
};

// How long a connection may take and how many one address may hold (ServerSettings.h).
struct ConnectionLimits {
    std::uint32_t handshakeTimeoutMs;
    std::uint32_t requestTimeoutMs;
    std::uint32_t connectionsPerAddress;
};

extern const char* const kUsage;

// Empty with error set when the command line is not understood.
std::optional<ServerOptions> ParseServerOptions(int argc, char** argv, std::string& error);

// The limits from the environment; a variable that is not set, or not a number above 0, leaves
// its default.
ConnectionLimits ReadConnectionLimits();

}  // namespace kzmgmt
