#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Into a caller's storage: the whole length is told, what fits is stored, and the text is the
// allocating conversion's.
TEST(Text, ConversionsIntoStorageStoreWhatFitsAndTellTheWholeLength) {
    const std::string ansi = "ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80z";
    const std::wstring wide = platform::AnsiToWide(ansi);
    const std::u16string utf16 = platform::WideToUtf16(wide);
    ASSERT_EQ(utf16, u"ab\u00e9\u4e2d\U0001F600\uFFFDz");
    constexpr std::size_t kRoom = 16;
    for (std::size_t capacity : {kRoom, std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(capacity);
        wchar_t wideOut[kRoom] = {};
        char16_t fromAnsi[kRoom] = {};
        char16_t fromWide[kRoom] = {};
        EXPECT_EQ(platform::AnsiToWide(ansi, wideOut, capacity), wide.size());
        EXPECT_EQ(platform::AnsiToUtf16(ansi, fromAnsi, capacity), utf16.size());
        EXPECT_EQ(platform::WideToUtf16(wide, fromWide, capacity), utf16.size());
        const std::size_t wideStored = std::min(capacity, wide.size());
        const std::size_t stored = std::min(capacity, utf16.size());
        EXPECT_EQ(std::wstring(wideOut, wideStored), wide.substr(0, wideStored));
        EXPECT_EQ(std::u16string(fromAnsi, stored), utf16.substr(0, stored));
        EXPECT_EQ(std::u16string(fromWide, stored), utf16.substr(0, stored));
    }
    // What is not a Unicode scalar value becomes U+FFFD.
    const std::wstring invalid = {wchar_t(0xD800), L'x', wchar_t(0x110000)};
    char16_t out[4];
    ASSERT_EQ(platform::WideToUtf16(invalid, out, 4), 3u);
    EXPECT_EQ(std::u16string(out, 3), u"\uFFFDx\uFFFD");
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
