// JSON documents for the targets whose input is JSON from outside: values the input chooses, and
// their text in a form the input chooses (blanks of every kind between tokens, members in any
// order, characters escaped or not). The text is strict JSON that reads back as the value, so a
// target can hold what a parser gives against the value it wrote.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

#include "FuzzInput.h"

namespace kzfuzz {

// Valid UTF-8 of up to maxCharacters characters: ASCII, control characters, quotes,
// backslashes, NUL and characters of every plane.
std::string AnyString(FuzzInput& input, std::size_t maxCharacters);

// An integer as a JSON reader holds it: an Int value when it fits a signed 64-bit integer,
// otherwise a UInt value.
Json::Value Integer(std::int64_t number);
Json::Value Integer(std::uint64_t number);

// A value of any type; arrays and objects nest at most depth levels deep.
Json::Value AnyValue(FuzzInput& input, int depth);
// A value of any type but string.
Json::Value AnyNonString(FuzzInput& input, int depth);

// Mostly an object with up to two members of any names and values, for a case to add its own
// members to; one time in 16 a value of any type.
Json::Value AnyRoot(FuzzInput& input, int depth);

// Adds up to most members of any names and values to object.
void AddAnyMembers(FuzzInput& input, Json::Value& object, int most, int depth);

// Leaves the member of that name out (one time in 16) or gives it a value of another type than
// string (one time in 16) and returns true; otherwise returns false, for the case to give it a
// string of its own.
bool OmitOrMistype(FuzzInput& input, Json::Value& object, const std::string& name, int depth);

// The member of that name of an object, or null (also when the value is no object).
const Json::Value* FindMember(const Json::Value& value, const char* name);

// The text of value. When rootOrder is given, it receives the names of the root object's members
// in the order they were written.
std::string WriteJsonText(FuzzInput& input, const Json::Value& value,
                          std::vector<std::string>* rootOrder = nullptr);

}  // namespace kzfuzz
