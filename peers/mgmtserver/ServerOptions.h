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

extern const char* const kUsage;

// Empty with error set when the command line is not understood.
std::optional<ServerOptions> ParseServerOptions(int argc, char** argv, std::string& error);

}  // namespace kzmgmt
