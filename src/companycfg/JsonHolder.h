// Reading the server's JSON documents: a parsed document whose root must be an object, and typed
// lookup of its members.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct CJsonHolder {
    Json::Value root;     // null until parsed
    bool parsed = false;  // true once text was parsed without error
};

// The JSON types that satisfy a typed lookup. The parser reads an integer within the signed
// 32-bit range as an Int value, a larger one up to the unsigned 32-bit limit as a UInt value; any
// other integer, as a 32-bit reader holds it, as a real number.
enum class JsonMemberKind {
    kInt,     // an integer within the signed 32-bit range
    kUInt,    // an integer above the signed and within the unsigned 32-bit range
    kBool,    //
    kDouble,  // a real number: written with a fraction or an exponent, or beyond 32 bits
    kString,  //
    kArray,   // an array, or null
    kObject,  // an object, or null
};

// Parses length bytes of UTF-8 text (not NUL-terminated) into holder.root and sets holder.parsed
// to whether they parsed. True only when they parsed and the root is an object. False at once
// for a null text or a length of 0. Never throws; nesting deeper than the parser's limit fails.
bool ParseJsonText(const char* text, std::size_t length, CJsonHolder& holder);

// Copies the member of that name of a parsed object (or null) root into value and returns
// whether its type satisfies kind; the copy stays in value either way. False, leaving value
// alone, when the holder is not parsed, its root is neither object nor null, or there is no such
// member.
bool GetJsonMember(const char* name, Json::Value& value, const CJsonHolder& holder,
                   JsonMemberKind kind);

// The text of a String member; text is set only on success.
bool GetJsonString(const char* name, const CJsonHolder& holder, std::string& text);
// The value of an Int member; number is set only on success.
bool GetJsonInt(const char* name, const CJsonHolder& holder, std::int32_t& number);

// The value in the styled writer's form: members in ascending byte order of their names, three
// spaces per nesting level, " : " between name and value, a final newline; null is "null".
std::string WriteStyledJson(const Json::Value& value);
