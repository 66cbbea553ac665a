// JSON from outside, parsed strictly (no comments, no trailing text, no duplicate members, no
// nesting deeper than the reader's limit).
#pragma once

#include <json/json.h>

#include <string_view>

namespace kzpeer {

// True when text is one JSON value; root then holds it.
bool ParseStrictJson(std::string_view text, Json::Value& root);

// True when text is one JSON object; root then holds it.
bool ParseJsonObject(std::string_view text, Json::Value& root);

}  // namespace kzpeer
