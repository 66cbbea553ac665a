/*
 * Checks how JSON text is parsed into a CJsonHolder and how members are then read from it by name
 * and kind. Parsing gives two answers: the return value is true only for an object root, while
 * holder.parsed tells whether the text was valid JSON at all. The readers work on a filled holder
 * and report a missing or unsuitable member by returning false.
 */
#include "companycfg/JsonHolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Ignores the result of the parse on purpose, so that holders with an array or a string as root
// can be made as well.
CJsonHolder Parsed(const std::string& text) {
    CJsonHolder holder;
    ParseJsonText(text.data(), text.size(), holder);
    return holder;
}

TEST(ParseJsonText, AcceptsOnlyAnObjectRoot) {
    struct Case {
        const char* text;
        bool result;
        bool parsed;
    };
    // Comments and a leading byte order mark are accepted, trailing commas are not. 1e400 is
    // well-formed JSON but too large for a double, and the whole text is refused for it.
    const Case cases[] = {
        {"{}", true, true},
        {"{\"a\" : 1} // comment", true, true},
        {"[]", false, true},
        {"\"text\"", false, true},
        {"null", false, true},
        {"{\"a\":", false, false},
        {"{\"a\":1e400}", false, false},
        {"{\"a\":1,}", false, false},
        {"{\"a\":[1,]}", false, false},
        {"\xEF\xBB\xBF{\"a\":1}", true, true},
    };
    for (const Case& c : cases) {
        CJsonHolder holder;
        EXPECT_EQ(ParseJsonText(c.text, std::char_traits<char>::length(c.text), holder), c.result)
            << c.text;
        EXPECT_EQ(holder.parsed, c.parsed) << c.text;
    }
}

TEST(ParseJsonText, RefusesNoTextAndExcessiveNestingWithoutThrowing) {
    CJsonHolder holder;
    EXPECT_FALSE(ParseJsonText(nullptr, 2, holder));
    EXPECT_FALSE(ParseJsonText("{}", 0, holder));
    EXPECT_FALSE(holder.parsed);
    EXPECT_TRUE(holder.root.isNull());

    // The brackets are all closed, so the depth is the only reason to refuse this text. JsonCpp
    // reports excessive nesting with an exception, which would fail the test if it left
    // ParseJsonText.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(ParseJsonText(deep.data(), deep.size(), holder));
    EXPECT_FALSE(holder.parsed);
}

TEST(GetJsonMember, KindsAcceptTheirJsonTypes) {
    using K = JsonMemberKind;
    struct Case {
        const char* value;
        K kind;
        bool satisfied;
    };
    // The number kinds do not overlap. kInt takes what fits an int32, kUInt only 2147483648 to
    // 4294967295, and kDouble takes fractions and the integers outside both ranges; so 7 is no
    // kUInt and 1 no kDouble. Null passes as an array or an object but not as a string.
    const Case cases[] = {
        {"7", K::kInt, true},
        {"-2147483648", K::kInt, true},
        {"2147483647", K::kInt, true},
        {"2147483648", K::kInt, false},
        {"-2147483649", K::kInt, false},
        {"7.0", K::kInt, false},
        {"\"7\"", K::kInt, false},
        {"7", K::kUInt, false},
        {"-1", K::kUInt, false},
        {"2147483648", K::kUInt, true},
        {"4294967295", K::kUInt, true},
        {"4294967296", K::kUInt, false},
        {"1.5", K::kDouble, true},
        {"1", K::kDouble, false},
        {"4294967295", K::kDouble, false},
        {"4294967296", K::kDouble, true},
        {"-2147483649", K::kDouble, true},
        {"true", K::kBool, true},
        {"1", K::kBool, false},
        {"\"\"", K::kString, true},
        {"null", K::kString, false},
        {"[1]", K::kArray, true},
        {"null", K::kArray, true},
        {"{}", K::kArray, false},
        {"{}", K::kObject, true},
        {"null", K::kObject, true},
        {"[]", K::kObject, false},
        {"\"x\"", K::kObject, false},
    };
    for (const Case& c : cases) {
        // The value is pasted in as raw JSON, so a case that means a string has to bring its own
        // quotes.
        CJsonHolder holder = Parsed(std::string("{\"m\":") + c.value + "}");
        Json::Value value;
        EXPECT_EQ(GetJsonMember("m", value, holder, c.kind), c.satisfied)
            << c.value << " as kind " << static_cast<int>(c.kind);
        // The member is copied out whether or not it satisfies the kind.
        EXPECT_EQ(value, holder.root["m"]) << c.value;
    }
}

// Unlike a member of the wrong kind, which is still copied out, a member that cannot be looked up
// leaves the output as it was.
TEST(GetJsonMember, LeavesTheOutputAloneWithoutSuchMember) {
    const Json::Value marker("untouched");
    struct Case {
        const char* what;
        CJsonHolder holder;
    };
    const Case cases[] = {
        {"not parsed", CJsonHolder{}},
        {"no member of that name", Parsed("{\"other\":1}")},
        {"array root", Parsed("[{\"m\":1}]")},
        {"string root", Parsed("\"m\"")},
    };
    for (const Case& c : cases) {
        Json::Value value = marker;
        EXPECT_FALSE(GetJsonMember("m", value, c.holder, JsonMemberKind::kInt)) << c.what;
        EXPECT_EQ(value, marker) << c.what;
    }
}

TEST(GetJsonStringAndInt, StoreOnlyOnSuccess) {
    // "big" is above 2147483647 and so no int32, and "sn" is a number in quotes, which is not
    // converted.
    CJsonHolder holder = Parsed("{\"s\":\"text\",\"n\":-12,\"big\":3000000000,\"sn\":\"5\"}");
    std::string text = "before";
    std::int32_t number = 99;
    EXPECT_TRUE(GetJsonString("s", holder, text));
    EXPECT_EQ(text, "text");
    EXPECT_TRUE(GetJsonInt("n", holder, number));
    EXPECT_EQ(number, -12);

    // Set back to known values, so that the checks at the end show that none of the four failing
    // calls stored anything.
    text = "before";
    number = 99;
    EXPECT_FALSE(GetJsonString("n", holder, text));
    EXPECT_FALSE(GetJsonString("missing", holder, text));
    EXPECT_FALSE(GetJsonInt("big", holder, number));
    EXPECT_FALSE(GetJsonInt("sn", holder, number));
    EXPECT_EQ(text, "before");
    EXPECT_EQ(number, 99);
}

}  // namespace
