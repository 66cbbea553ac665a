// Which transports knock: the JSON object {"issendicmp": 0|1, "issendtcp": 0|1, "issendudp": 0|1}.
#pragma once

#include <optional>
#include <string>

namespace knockcore {

struct KnockStrategy {
    int icmp = 0;
    int tcp = 0;
    int udp = 0;
};

// Strict JSON; the root must be an object holding the three members as integers 0 or 1
// (other members are ignored). Empty optional, with the reason in *error, otherwise.
std::optional<KnockStrategy> ParseKnockStrategy(const char* text, std::string* error);

// "issendicmp=1 issendtcp=1 issendudp=0"
std::string DescribeKnockStrategy(const KnockStrategy& strategy);

}  // namespace knockcore
