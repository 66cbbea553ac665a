#include "GatewayOptions.h"

#include <string_view>

#include "platform/text.h"

namespace kzgateway {
namespace {

bool ParseNumber(const char* text, std::uint32_t low, std::uint32_t high, std::uint32_t* value) {
    return platform::ParseDecimal(text, *value) && *value >= low && *value <= high;
}

}  // namespace

const char* const kUsage =
    "Usage: kz_gateway --state-dir DIR [options]\n"
    "Checks SPA knocks (UDP, TCP, ICMP echo) on 127.0.0.1 against the clients that the\n"
    "management server recorded, and lets the knocking address reach the protected port.\n"
    "\n"
    "  --state-dir DIR        the management server's state folder (clients.db and\n"
    "                         exchange_key.pem are read there)\n"
    "  --udp-port N           UDP port for knocks (default 62201; 0 picks a free one)\n"
    "  --tcp-port N           TCP port for knocks (default 62201; 0 picks a free one)\n"
    "  --protected-port N     port of the protected service (default 0: a free one)\n"
    "  --window-s N           accepted difference between a knock's time and the clock, in\n"
    "                         seconds (default 30)\n"
    "  --open-s N             how long an accepted address may reach the protected port, in\n"
    "                         seconds (default 30)\n"
    "  --access KIND          allow-list (the default): the protected service lets in the\n"
    "                         addresses of accepted knocks; nftables: a table inet kz_gateway\n"
    "                         drops TCP to the protected port unless the source is in its\n"
    "                         set of allowed addresses (root, a network namespace of its own)\n"
    "  --nft PATH             the nft program (default /usr/sbin/nft)\n"
    "  --help                 show this text\n"
    "\n"
    "SIGINT or SIGTERM stops the gateway. Every decision is one line on standard output and in\n"
    "the journal <machine root>/temp/peers/kz_gateway.log.\n";

std::optional<GatewayOptions> ParseGatewayOptions(int argc, char** argv, std::string& error) {
    GatewayOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            options.help = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + std::string(option);
            return std::nullopt;
        }
        const char* value = argv[++i];
        std::uint32_t number = 0;
        auto port = [&](std::uint16_t* out) {
            if (!ParseNumber(value, 0, 65535, &number))
                return false;
            *out = static_cast<std::uint16_t>(number);
            return true;
        };
        bool good = true;
        if (option == "--state-dir") {
            options.stateFolder = value;
            good = !options.stateFolder.empty();
        } else if (option == "--udp-port") {
            good = port(&options.udpPort);
        } else if (option == "--tcp-port") {
            good = port(&options.tcpPort);
        } else if (option == "--protected-port") {
            good = port(&options.protectedPort);
        } else if (option == "--window-s") {
            good = ParseNumber(value, 1, 86400, &number);
            options.windowSeconds = number;
        } else if (option == "--open-s") {
            good = ParseNumber(value, 1, 86400, &number);
            options.openSeconds = number;
        } else if (option == "--access") {
            const std::string_view kind = value;
            good = kind == "allow-list" || kind == "nftables";
            options.access = kind == "nftables" ? AccessKind::kNftables : AccessKind::kAllowList;
        } else if (option == "--nft") {
            options.nftProgram = value;
            good = !options.nftProgram.empty();
        } else {
            error = "unknown option " + std::string(option);
            return std::nullopt;
        }
        if (!good) {
            error = "bad value for " + std::string(option) + ": " + value;
            return std::nullopt;
        }
    }
    if (!options.help && options.stateFolder.empty()) {
        error = "--state-dir is required";
        return std::nullopt;
    }
    return options;
}

}  // namespace kzgateway
