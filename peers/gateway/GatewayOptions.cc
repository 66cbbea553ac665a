/*
 * Holds the option table of the gateway and turns a command line that is already parsed into a
 * GatewayOptions. Reading starts from the struct's defaults, and a field is overwritten only when
 * its option was given and its value passed the check. The first bad value ends the reading:
 * refusal then names the option and what was expected, and the result is empty, so a caller never
 * gets half-read options. Paths are taken as text; whether they exist is not looked at here.
 */
#include "GatewayOptions.h"

namespace kzgateway {

const kzcli::Program kCommandLine{
    "kz_gateway",
    "--state-dir DIR [options]",
    "Checks SPA knocks (UDP, TCP, ICMP echo) on 127.0.0.1 against the clients that the\n"
    "management server recorded, and lets the knocking address reach the protected port.\n"
    "SIGINT or SIGTERM stops the gateway. Every decision is one line on standard output and in\n"
    "the journal <machine root>/temp/peers/kz_gateway.log.\n"
    "Exit code: 0 after a stop request, 1 when it cannot start (the machine root, the exchange\n"
    "key, a port, nftables), 2 on a usage error.\n",
    {
        {"state-dir", '\0', "DIR",
         "the management server's state folder (clients.db and\n"
         "exchange_key.pem are read there)"},
        {"udp-port", '\0', "N", "UDP port for knocks (default 62201; 0 picks a free one)"},
        {"tcp-port", '\0', "N", "TCP port for knocks (default 62201; 0 picks a free one)"},
        {"protected-port", '\0', "N", "port of the protected service (default 0: a free one)"},
        {"window-s", '\0', "N",
         "accepted difference between a knock's time and the clock, in\n"
         "seconds, 1 to 86400 (default 30)"},
        {"open-s", '\0', "N",
         "how long an accepted address may reach the protected port, in\n"
         "seconds, 1 to 86400 (default 30)"},
        {"access", '\0', "KIND",
         "allow-list (the default): the protected service lets in the\n"
         "addresses of accepted knocks; nftables: a table inet kz_gateway\n"
         "drops TCP to the protected port unless the source is in its\n"
         "set of allowed addresses (root, a network namespace of its own)"},
        {"nft", '\0', "PATH", "the nft program (default /usr/sbin/nft)"},
    },
    0,
    0,
};

// Options are examined in the fixed order below, not in the order typed, so with several bad
// values the refusal names the first one in this order.
std::optional<GatewayOptions> ReadGatewayOptions(const kzcli::ParsedLine& line,
                                                 kzcli::Refusal& refusal) {
    GatewayOptions options;
    // Fills refusal and yields nullopt, so a caller can return the result directly. For udp-port
    // and "70000" the refusal is "--udp-port 70000" with "expected a port from 0 to 65535"; an
    // empty value leaves the option name alone, without a trailing space.
    const auto refuse = [&](const char* option, const std::string& value, const char* expected) {
        refusal = {std::string("--") + option + (value.empty() ? "" : " " + value),
                   std::string("expected ") + expected};
        return std::nullopt;
    };
    // A missing option and an empty value are treated alike: both are refused below.
    options.stateFolder = line.Value("state-dir").value_or("");
    if (options.stateFolder.empty()) {
        refusal = {"--state-dir", "required (the management server's state folder)"};
        return std::nullopt;
    }
    // True when the option is absent, which leaves the default in *out, and when its value was
    // stored; false once refuse has filled refusal.
    const auto port = [&](const char* option, std::uint16_t* out) {
        const std::optional<std::string> text = line.Value(option);
        if (!text)
            return true;
        // The upper bound makes the narrowing cast below lossless. 0 passes, since the usage text
        // gives it a meaning.
        const std::optional<std::uint64_t> value = kzcli::ParseDecimal(*text, 0, 65535);
        if (!value) {
            refuse(option, *text, "a port from 0 to 65535");
            return false;
        }
        *out = static_cast<std::uint16_t>(*value);
        return true;
    };
    // Evaluation stops at the first port that fails, so a later one cannot overwrite its refusal.
    if (!port("udp-port", &options.udpPort) || !port("tcp-port", &options.tcpPort) ||
        !port("protected-port", &options.protectedPort))
        return std::nullopt;
    if (const std::optional<std::string> window = line.Value("window-s")) {
        const std::optional<std::uint64_t> value = kzcli::ParseDecimal(*window, 1, 86400);
        if (!value)
            return refuse("window-s", *window, "seconds from 1 to 86400");
        options.windowSeconds = static_cast<std::int64_t>(*value);
    }
    if (const std::optional<std::string> open = line.Value("open-s")) {
        // 0 is refused, and 86400, one day, fits the 32-bit field.
        const std::optional<std::uint64_t> value = kzcli::ParseDecimal(*open, 1, 86400);
        if (!value)
            return refuse("open-s", *open, "seconds from 1 to 86400");
        options.openSeconds = static_cast<std::uint32_t>(*value);
    }
    if (const std::optional<std::string> access = line.Value("access")) {
        // The match is exact, including case; after it the value is one of two words, which is why
        // the choice below tests for one only.
        if (*access != "allow-list" && *access != "nftables")
            return refuse("access", *access, "allow-list or nftables");
        options.access = *access == "nftables" ? AccessKind::kNftables : AccessKind::kAllowList;
    }
    if (const std::optional<std::string> nft = line.Value("nft")) {
        if (nft->empty())
            return refuse("nft", "", "the path of the nft program");
        options.nftProgram = *nft;
    }
    return options;
}

}  // namespace kzgateway
