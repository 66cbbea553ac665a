#include "platform/text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <optional>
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
    // As Windows replaces malformed UTF-8: one U+FFFD for a byte that starts no sequence, and one
    // for the longest start of a sequence that breaks off, whatever its length.
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"a\x80"
         "b",
         L"a\uFFFDb"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},
        {"c\xE4\xB8", L"c\uFFFD"},
        {"\xE4\xB8z", L"\uFFFDz"},
        {"\xF0\x9F\x98!", L"\uFFFD!"},
        {"\xF0\x9F\x98\x80\x80z", L"\U0001F600\uFFFDz"},
    };
    for (const auto& [utf8, wide] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(platform::Utf8ToWide(utf8), wide);
    }
}

// Into a caller's storage: the whole length is told, what fits is stored, and the text is the
// allocating conversion's.
TEST(Text, ConversionsIntoStorageStoreWhatFitsAndTellTheWholeLength) {
    // ANSI text with characters of two, three and four bytes (a surrogate pair), or of the
    // Windows code pages that test machines have, and a byte that is none.
    struct AnsiText {
        std::string bytes;
        std::u16string utf16;
    };
#ifdef _WIN32
    std::optional<AnsiText> chosen;
    if (::GetACP() == 1252)
        chosen = AnsiText{"ab\xE9\x80\x81z", u"ab\u00e9\u20ac\u0081z"};
    else if (::GetACP() == 936)
        chosen = AnsiText{"ab\xA8\xA6\xD6\xD0z\x81", u"ab\u00e9\u4e2dz\uFFFD"};
    if (!chosen)
        GTEST_SKIP() << "no text for the ANSI code page " << ::GetACP();
    const AnsiText text = *chosen;
#else
    const AnsiText text{"ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80z",
                        u"ab\u00e9\u4e2d\U0001F600\uFFFDz"};
#endif
    const std::string& ansi = text.bytes;
    const std::wstring wide = platform::AnsiToWide(ansi);
    const std::u16string utf16 = platform::WideToUtf16(wide);
    ASSERT_EQ(utf16, text.utf16);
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
    // What is not a Unicode scalar value becomes U+FFFD: a lone surrogate, and where wchar_t has
    // 32 bits a value beyond U+10FFFF; a pair stays a pair.
    std::wstring invalid = {wchar_t(0xDE00), L'x', wchar_t(0xD800)};
    std::u16string replaced = u"\uFFFDx\uFFFD";
    if constexpr (sizeof(wchar_t) == 4) {
        invalid += static_cast<wchar_t>(0x110000);
        replaced += u'\uFFFD';
    }
    invalid += L"\U0001F600";
    replaced += u"\U0001F600";
    char16_t out[8];
    ASSERT_EQ(platform::WideToUtf16(invalid, out, 8), replaced.size());
    EXPECT_EQ(std::u16string(out, replaced.size()), replaced);
    EXPECT_EQ(platform::Utf16ToWide(u"\xDE00x\U0001F600\xD800"), L"\uFFFDx\U0001F600\uFFFD");
}

// Long text, whose conversion a system may take in pieces: no piece ends inside a character,
// a surrogate pair or a malformed sequence, wherever the repeated blocks put the ends.
TEST(Text, LongTextConvertsAsItsBlocksDo) {
    std::string utf8;
    std::wstring wide;
    std::string gbk = "a";
    std::wstring fromGbk = L"a";
    std::wstring unmappable;
    std::string questioned;
    for (int i = 0; i < 700; ++i) {
        utf8 += "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xE4\xB8";
        wide += L"a\u4e2d\U0001F600\uFFFD";
        gbk += "\xD6\xD0";
        fromGbk += L"\u4e2d";
        unmappable += L"\U0001F600\u4e2d";
        questioned += "?\xD6\xD0";
    }
    EXPECT_EQ(platform::Utf8ToWide(utf8), wide);
    const std::string encoded = platform::WideToUtf8(wide);
    EXPECT_EQ(platform::Utf8ToWide(encoded), wide);
    EXPECT_EQ(platform::Cp936ToWide(gbk), fromGbk);
    EXPECT_EQ(platform::WideToCp936(unmappable), questioned);
    // Whole characters only: a cut a byte short of a character ends before it.
    std::vector<char> out(encoded.size());
    const std::size_t lastStart = encoded.size() - 3;  // the last U+FFFD
    EXPECT_EQ(platform::WideToUtf8Into(wide, out.data(), encoded.size() - 1), lastStart);
    EXPECT_EQ(std::string_view(out.data(), lastStart),
              std::string_view(encoded).substr(0, lastStart));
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
