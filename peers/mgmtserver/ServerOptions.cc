#include "ServerOptions.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "ServerSettings.h"
#include "platform/text.h"

namespace kzmgmt {
namespace {

std::vector<std::string> SplitNames(std::string_view list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos)
            end = list.size();
        names.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::uint32_t PositiveSetting(const char* variable, std::uint32_t fallback) {
    const char* text = std::getenv(variable);
    std::uint32_t value = 0;
    if (text == nullptr || !platform::ParseDecimal(text, value) || value == 0)
        return fallback;
    return value;
}

}  // namespace

const char* const kUsage =
    "Usage: kz_mgmt_server --state-dir DIR [options]\n"
    "Serves the SPA key exchange (POST /api/public/spa/exchangekey) over HTTPS on 127.0.0.1.\n"
    "\n"
    "  --state-dir DIR     folder of the TLS files (ca.pem, server.pem, server.key) and the\n"
    "                      exchange key (exchange_key.pem); what is missing is made there\n"
    "  --port N            port to listen on; 0 (the default) picks a free one. The port is\n"
    "                      printed as \"listening on https://127.0.0.1:N\"\n"
    "  --cert-names LIST   comma-separated IP addresses and DNS names for a server\n"
    "                      certificate made now (default 127.0.0.1,localhost)\n"
    "  --tickets FILE      accept only the \"<uid> <ticket>\" lines of FILE\n"
    "  --answer-file FILE  answer every accepted request with the bytes of FILE\n"
    "  --delay-ms N        wait N milliseconds before each answer\n"
    "  --help              show this text\n"
    "\n"
    "SIGINT or SIGTERM stops the server. Slow clients are bounded by the environment variables\n"
    "KZ_MGMT_HANDSHAKE_TIMEOUT_MS, KZ_MGMT_REQUEST_TIMEOUT_MS and\n"
    "KZ_MGMT_CONNECTIONS_PER_ADDRESS (see the README).\n";

std::optional<ServerOptions> ParseServerOptions(int argc, char** argv, std::string& error) {
    ServerOptions options;
    std::string names = kDefaultCertificateNames;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            options.help = true;
            return options;
        }
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + std::string(option);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        bool valid = true;
        if (option == "--state-dir")
            options.stateFolder = value;
        else if (option == "--port")
            valid = platform::ParseDecimal(value, options.port);
        else if (option == "--cert-names")
            names = value;
        else if (option == "--tickets")
            options.ticketsFile = value;
        else if (option == "--answer-file")
            options.answerFile = value;
        else if (option == "--delay-ms")
            valid = platform::ParseDecimal(value, options.delayMs);
        else
            valid = false;
        if (!valid) {
            error = "bad option: " + std::string(option) + " " + std::string(value);
            return std::nullopt;
        }
    }
    if (options.stateFolder.empty()) {
        error = "--state-dir is required";
        return std::nullopt;
    }
    options.certificateNames = SplitNames(names);
    return options;
}

ConnectionLimits ReadConnectionLimits() {
    return {PositiveSetting(kHandshakeTimeoutVariable, kDefaultHandshakeTimeoutMs),
            PositiveSetting(kRequestTimeoutVariable, kDefaultRequestTimeoutMs),
            std::min(PositiveSetting(kConnectionsPerAddressVariable, kDefaultConnectionsPerAddress),
                     kWorkerThreads - 1)};
}

}  // namespace kzmgmt
