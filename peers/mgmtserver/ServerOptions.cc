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
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". The <= is
    // what yields the piece after a final comma, and an empty list gives one empty name.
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

const kzcli::Program kCommandLine{
    "kz_mgmt_server",
    "--state-dir DIR [options]",
    "Serves the SPA key exchange (POST /api/public/spa/exchangekey) over HTTPS on 127.0.0.1.\n"
    "The port is printed as \"listening on https://127.0.0.1:N\". SIGINT or SIGTERM stops the\n"
    "server. Slow clients are bounded by the environment variables\n"
    "KZ_MGMT_HANDSHAKE_TIMEOUT_MS, KZ_MGMT_REQUEST_TIMEOUT_MS and\n"
    "KZ_MGMT_CONNECTIONS_PER_ADDRESS (see the README).\n"
    "Exit code: 0 after a stop request, 1 when it cannot start (the machine root, the state\n"
    "folder, a file it was given, the port), 2 on a usage error.\n",
    {
        {"state-dir", '\0', "DIR",
         "folder of the TLS files (ca.pem, server.pem, server.key) and the\n"
         "exchange key (exchange_key.pem); what is missing is made there"},
        {"port", '\0', "N", "port to listen on; 0 (the default) picks a free one"},
        {"cert-names", '\0', "LIST",
         "comma-separated IP addresses and DNS names for a server\n"
         "certificate made now (default 127.0.0.1,localhost)"},
        {"tickets", '\0', "FILE", "accept only the \"<uid> <ticket>\" lines of FILE"},
        {"answer-file", '\0', "FILE", "answer every accepted request with the bytes of FILE"},
        {"delay-ms", '\0', "N", "wait N milliseconds before each answer"},
    },
    0,
    0,
};

std::optional<ServerOptions> ReadServerOptions(const kzcli::ParsedLine& line,
                                               kzcli::Refusal& refusal) {
    ServerOptions options;
    const auto refuse = [&](std::string what, std::string why) {
        refusal = {std::move(what), std::move(why)};
        return std::nullopt;
    };
    options.stateFolder = line.Value("state-dir").value_or("");
    if (options.stateFolder.empty())
        return refuse("--state-dir", "required (the folder of the server's files)");
    if (const std::optional<std::string> port = line.Value("port")) {
        const std::optional<std::uint64_t> value = kzcli::ParseDecimal(*port, 0, 65535);
        if (!value)
            return refuse("--port " + *port, "expected a port from 0 to 65535");
        options.port = static_cast<std::uint16_t>(*value);
    }
    if (const std::optional<std::string> delay = line.Value("delay-ms")) {
        const std::optional<std::uint64_t> value = kzcli::ParseDecimal(*delay, 0, 0xFFFFFFFFu);
        if (!value)
            return refuse("--delay-ms " + *delay, "expected milliseconds from 0 to 4294967295");
        options.delayMs = static_cast<std::uint32_t>(*value);
    }
    options.ticketsFile = line.Value("tickets").value_or("");
    options.answerFile = line.Value("answer-file").value_or("");
    options.certificateNames =
        SplitNames(line.Value("cert-names").value_or(kDefaultCertificateNames));
    return options;
}

ConnectionLimits ReadConnectionLimits() {
    return {PositiveSetting(kHandshakeTimeoutVariable, kDefaultHandshakeTimeoutMs),
            PositiveSetting(kRequestTimeoutVariable, kDefaultRequestTimeoutMs),
            std::min(PositiveSetting(kConnectionsPerAddressVariable, kDefaultConnectionsPerAddress),
                     kWorkerThreads - 1)};
}

}  // namespace kzmgmt
