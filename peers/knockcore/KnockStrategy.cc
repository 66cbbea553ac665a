/*
 * Turns the strategy text into three switches, or into one reason for refusing it. The checks run
 * from the text to the root to the members, and the first failure ends them.
 */
#include "KnockStrategy.h"

#include <json/json.h>

#include "StrictJson.h"

namespace knockcore {
namespace {

bool ReadSwitch(const Json::Value& root, const char* name, int* value, std::string* error) {
    if (!root.isMember(name)) {
        *error = std::string(name) + " missing";
        return false;
    }
    const Json::Value& member = root[name];
    // isInt comes first because asInt fails on values that do not convert; true and "1" are
    // refused here too.
    if (!member.isInt() || (member.asInt() != 0 && member.asInt() != 1)) {
        *error = std::string(name) + " is not 0 or 1";
        return false;
    }
    *value = member.asInt();
    return true;
}

}  // namespace

std::optional<KnockStrategy> ParseKnockStrategy(const char* text, std::string* error) {
    if (text == nullptr) {
        *error = "no text";
        return std::nullopt;
    }
    Json::Value root;
    if (!kzpeer::ParseStrictJson(text, root)) {
        *error = "not JSON";
        return std::nullopt;
    }
    // isMember, used by ReadSwitch, needs an object, so an array or a number must be turned away
    // first.
    if (!root.isObject()) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    KnockStrategy strategy;
    // With issendtcp set to 2 and issendudp absent, the error names only issendtcp.
    if (!ReadSwitch(root, "issendicmp", &strategy.icmp, error) ||
        !ReadSwitch(root, "issendtcp", &strategy.tcp, error) ||
        !ReadSwitch(root, "issendudp", &strategy.udp, error)) {
        return std::nullopt;
    }
    return strategy;
}

std::string DescribeKnockStrategy(const KnockStrategy& strategy) {
    return "issendicmp=" + std::to_string(strategy.icmp) +
           " issendtcp=" + std::to_string(strategy.tcp) +
           " issendudp=" + std::to_string(strategy.udp);
}

}  // namespace knockcore
