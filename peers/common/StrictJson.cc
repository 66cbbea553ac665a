/*
 * Runs jsoncpp's reader under its strict settings and reports failure by a false result alone,
 * without error text.
 */
#include "StrictJson.h"

#include <exception>
#include <memory>

namespace kzpeer {

bool ParseStrictJson(std::string_view text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        // The reader throws when the nesting exceeds its limit.
        return false;
    }
}

bool ParseJsonObject(std::string_view text, Json::Value& root) {
    // Text such as "[1]" parses but still gives false, and root then already holds the array.
    return ParseStrictJson(text, root) && root.isObject();
}

}  // namespace kzpeer
