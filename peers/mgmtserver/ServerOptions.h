// The command line of kz_mgmt_server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace kzmgmt {

struct ServerOptions {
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

// The program's options and usage, for kzcli::Parse.
extern const kzcli::Program kCommandLine;

// The options of a command line that kzcli::Parse accepted; empty, with refusal set, when a
// value is out of its range or --state-dir is missing.
std::optional<ServerOptions> ReadServerOptions(const kzcli::ParsedLine& line,
                                               kzcli::Refusal& refusal);

// The limits from the environment; a variable that is not set, or not a number above 0, leaves
// its default.
ConnectionLimits ReadConnectionLimits();

}  // namespace kzmgmt
