#include "KnockStrategy.h"

#include <json/json.h>

#include <cstring>
#include <memory>

namespace knockcore {
namespace {

bool ReadSwitch(const Json::Value& root, const char* name, int* value, std::string* error) {
    if (!root.isMember(name)) {
        *error = std::string(name) + " missing";
        return false;
    }
    const Json::Value& member = root[name];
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
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parse_errors;
    if (!reader->parse(text, text + std::strlen(text), &root, &parse_errors)) {
        *error = "not JSON";
        return std::nullopt;
    }
    if (!root.isObject()) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    KnockStrategy strategy;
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
