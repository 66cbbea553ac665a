#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Text, Utf16LeBytesOfBmpAndSupplementaryCharacters) {
    // "A", U+00E9, U+4E2D and U+1F600 (a surrogate pair in UTF-16).
    std::wstring text = L"A\u00e9\u4e2d\U0001F600";
    std::string bytes = platform::WideToUtf16Le(text);
    EXPECT_EQ(bytes, std::string("A\0\xE9\0\x2D\x4E\x3D\xD8\x00\xDE", 10));
    EXPECT_EQ(platform::Utf16LeToWide(bytes), text);
}

TEST(Text, Utf8RoundTripAndInvalidInput) {
    std::wstring text = L"caf\u00e9 \u4e2d\U0001F600";
    EXPECT_EQ(platform::Utf8ToWide(platform::WideToUtf8(text)), text);
    // A lone continuation byte, an overlong form and a truncated sequence each become U+FFFD.
    EXPECT_EQ(platform::Utf8ToWide("a\x80"
                                   "b\xC0\xAF"
                                   "c\xE4\xB8"),
              L"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD");
}

TEST(Text, Cp936RoundTrip) {
    std::wstring text = L"\u4e2d\u6587 abc";
    std::string gbk = platform::WideToCp936(text);
    EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4 abc");
    EXPECT_EQ(platform::Cp936ToWide(gbk), text);
}

TEST(Text, Cp936ReplacesEachUnmappableCharacterOnce) {
    // Thai letters and an emoji have no code in 936; each becomes one '?', whatever its length
    // in UTF-8.
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"a\u0E01b", "a?b"},
        {L"\U0001F600", "?"},
        {L"\u4e2d\u0E01\u0E02!",
         "\xD6\xD0?"
         "?!"},
        {L"\u0E01", "?"},
    };
    for (const auto& [wide, gbk] : cases) {
        SCOPED_TRACE(platform::WideToUtf8(wide));
        EXPECT_EQ(platform::WideToCp936(wide), gbk);
    }
}

TEST(Text, CaseInsensitiveComparisonCoversAsciiOnly) {
    EXPECT_TRUE(platform::EqualsIgnoreCase(L"PellionMgr.EXE", L"pellionmgr.exe"));
    EXPECT_FALSE(platform::EqualsIgnoreCase(L"a.exe", L"a.ex"));
    EXPECT_EQ(platform::AsciiLower(L"KzSPA.DLL"), L"kzspa.dll");
}

}  // namespace
