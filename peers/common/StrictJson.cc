#include "StrictJson.h"

#include <memory>

namespace kzpeer {

bool ParseJsonObject(std::string_view text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject();
}

}  // namespace kzpeer
