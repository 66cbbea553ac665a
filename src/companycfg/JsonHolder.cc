/*
 * Parses JSON text into a holder and looks up its members by name and type, judging integers by
 * their range and not by how the parser stored them. ParseJsonText has to run first, since
 * GetJsonMember refuses a holder whose parsed flag is false. GetJsonString and GetJsonInt go
 * through GetJsonMember and convert only once the type is accepted. WriteStyledJson needs no
 * holder and turns a value back into text.
 */
#include "companycfg/JsonHolder.h"

#include <limits>
#include <memory>

namespace {

// Integers the parser holds as 64-bit values; the 32-bit kinds are decided by range.
bool IsInteger(const Json::Value& value) {
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// Expects an integer. The unsigned case is compared as unsigned because asLargestInt throws for a
// value above the signed 64-bit maximum.
bool InSignedRange(const Json::Value& value) {
    if (value.type() == Json::uintValue)
        return value.asLargestUInt() <=
               static_cast<Json::LargestUInt>(std::numeric_limits<std::int32_t>::max());
    const Json::LargestInt number = value.asLargestInt();
    return number >= std::numeric_limits<std::int32_t>::min() &&
           number <= std::numeric_limits<std::int32_t>::max();
}

bool InUnsignedOnlyRange(const Json::Value& value) {
    // Negative numbers have to leave here, as asLargestUInt throws for them.
    if (value.type() == Json::intValue && value.asLargestInt() < 0)
        return false;
    const Json::LargestUInt number = value.asLargestUInt();
    return number > static_cast<Json::LargestUInt>(std::numeric_limits<std::int32_t>::max()) &&
           number <= std::numeric_limits<std::uint32_t>::max();
}

bool Satisfies(const Json::Value& value, JsonMemberKind kind) {
    // The number kinds do not overlap: 7 satisfies only kInt, 3000000000 only kUInt and 5000000000
    // only kDouble.
    switch (kind) {
        case JsonMemberKind::kInt:
            return IsInteger(value) && InSignedRange(value);
        case JsonMemberKind::kUInt:
            return IsInteger(value) && InUnsignedOnlyRange(value);
        case JsonMemberKind::kBool:
            return value.type() == Json::booleanValue;
        case JsonMemberKind::kDouble:
            // An integer beyond both 32-bit ranges is a real number of the 32-bit model.
            return value.type() == Json::realValue ||
                   (IsInteger(value) && !InSignedRange(value) && !InUnsignedOnlyRange(value));
        case JsonMemberKind::kString:
            return value.type() == Json::stringValue;
        case JsonMemberKind::kArray:
            // A null value has size 0, so a caller that loops over the accepted array simply does
            // nothing.
            return value.type() == Json::arrayValue || value.type() == Json::nullValue;
        case JsonMemberKind::kObject:
            return value.type() == Json::objectValue || value.type() == Json::nullValue;
    }
    return false;
}

std::unique_ptr<Json::CharReader> NewReader() {
    Json::CharReaderBuilder builder;
    // Comments are accepted but not kept: the styled writer would otherwise write them back.
    builder["collectComments"] = false;
    // A comma before a closing bracket is no JSON, and the classic reader refused it.
    builder["allowTrailingCommas"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool ParseJsonText(const char* text, std::size_t length, CJsonHolder& holder) {
    if (text == nullptr || length == 0)
        return false;
    std::string errors;
    try {
        // The error text is dropped; callers learn only whether the parse succeeded.
        holder.parsed = NewReader()->parse(text, text + length, &holder.root, &errors);
    } catch (const std::exception&) {
        // The parser throws when the nesting exceeds its limit.
        holder.parsed = false;
    }
    // Text such as [1] gives false here but leaves parsed true, so lookups have to check the
    // root's type themselves.
    return holder.parsed && holder.root.isObject();
}

bool GetJsonMember(const char* name, Json::Value& value, const CJsonHolder& holder,
                   JsonMemberKind kind) {
    if (!holder.parsed || name == nullptr)
        return false;
    const Json::Value& root = holder.root;
    // find throws on a root that is neither object nor null; on a null root it reports the member
    // as absent.
    if (!root.isObject() && !root.isNull())
        return false;
    const Json::Value* member = root.find(name, name + std::char_traits<char>::length(name));
    if (member == nullptr)
        return false;
    // The copy comes before the type check, so a caller may ignore the result: a "Details" of 5
    // looked up as kObject gives false, yet value holds 5.
    value = *member;
    return Satisfies(value, kind);
}

bool GetJsonString(const char* name, const CJsonHolder& holder, std::string& text) {
    Json::Value value;
    if (!GetJsonMember(name, value, holder, JsonMemberKind::kString))
        return false;
    text = value.asString();
    return true;
}

bool GetJsonInt(const char* name, const CJsonHolder& holder, std::int32_t& number) {
    Json::Value value;
    if (!GetJsonMember(name, value, holder, JsonMemberKind::kInt))
        return false;
    // The cast loses nothing, because kInt has already confined the number to the signed 32-bit
    // range.
    number = static_cast<std::int32_t>(value.asLargestInt());
    return true;
}

std::string WriteStyledJson(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}
