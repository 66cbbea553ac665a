#include "GatewaySettings.h"

#include <charconv>

#include "KnockPacket.h"

namespace knockcore {
namespace {

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool ParsePort(std::string_view text, bool zeroAllowed, std::uint16_t* port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535 ||
        (value == 0 && !zeroAllowed)) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::optional<GatewaySettings> ParseGatewaySettings(std::string_view text, std::string* error) {
    if (text.size() > kMaxGatewaySettingsBytes) {
        *error = "longer than " + std::to_string(kMaxGatewaySettingsBytes) + " bytes";
        return std::nullopt;
    }
    GatewaySettings settings;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            *error = where + "no '='";
            return std::nullopt;
        }
        const std::string_view name = Trimmed(line.substr(0, equals));
        const std::string_view value = Trimmed(line.substr(equals + 1));
        bool good;
        if (name == "gateway") {
            good = kzknock::ParseIpv4(value).has_value();
            if (good)
                settings.gateway = std::string(value);
        } else if (name == "udp_port") {
            good = ParsePort(value, false, &settings.udpPort);
        } else if (name == "tcp_port") {
            good = ParsePort(value, false, &settings.tcpPort);
        } else if (name == "access_port") {
            good = ParsePort(value, true, &settings.accessPort);
        } else {
            *error = where + "unknown name " + std::string(name.substr(0, 40));
            return std::nullopt;
        }
        if (!good) {
            *error = where + "bad value for " + std::string(name);
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace knockcore
