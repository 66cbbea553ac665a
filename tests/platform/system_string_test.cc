#include "platform/system_string.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <oleauto.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint32_t CountBefore(const char16_t* text) {
    std::uint32_t bytes = 0;
    // Copied bytewise, which needs neither an aligned address nor a cast that breaks the aliasing
    // rules.
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - 4, 4);
    return bytes;
}

TEST(SystemString, LayoutIsByteCountUnitsAndTerminator) {
    const char16_t text[] = u"ab\0c";
    platform::SysString s = platform::AllocSysString(text, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CountBefore(s), 8u);
    EXPECT_EQ(platform::SysStringLength(s), 4u);
    EXPECT_EQ(std::u16string(s, 4), std::u16string(text, 4));
    EXPECT_EQ(s[4], u'\0');
    // Another module frees the block as the system's own: with the C library's free of the
    // pointer minus 4 bytes, or on Windows with oleaut32's SysFreeString.
#ifdef _WIN32
    ::SysFreeString(reinterpret_cast<BSTR>(s));
#else
    std::free(reinterpret_cast<unsigned char*>(s) - 4);
#endif
}

#ifdef _WIN32
// A string of any module of the process, which knows only oleaut32, is one of the layer's.
TEST(SystemString, AStringOfOleAutomationIsOneOfTheLayers) {
    BSTR made = ::SysAllocStringLen(L"ab\0c\U0001F600", 6);
    ASSERT_NE(made, nullptr);
    const auto* text = reinterpret_cast<const char16_t*>(made);
    EXPECT_EQ(platform::SysStringLength(text), 6u);
    EXPECT_EQ(platform::SysStringToUtf8(text), std::string("ab\0c\xF0\x9F\x98\x80", 8));
    platform::FreeSysString(reinterpret_cast<platform::SysString>(made));
}
#endif

TEST(SystemString, NullIsEmptyAndNullTextGivesZeroUnits) {
    EXPECT_EQ(platform::SysStringLength(nullptr), 0u);
    EXPECT_EQ(platform::SysStringToUtf8(nullptr), "");
    // Empty text becomes null and not an empty block, which fits null having length 0 above.
    EXPECT_EQ(platform::SysStringFromUtf8(""), nullptr);
    platform::FreeSysString(nullptr);

    platform::SysStringHolder zeros(platform::AllocSysString(nullptr, 3));
    ASSERT_NE(zeros.Get(), nullptr);
    // Four units are compared for a length of 3, so the terminator is covered too.
    EXPECT_EQ(std::u16string(zeros.Get(), 4), std::u16string(4, u'\0'));
}

TEST(SystemString, Utf8ConversionsKeepSurrogatePairsAndEmbeddedNul) {
    const std::string utf8("caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80\0!", 15);
    platform::SysStringHolder s(platform::SysStringFromUtf8(utf8));
    // c a f é space 中 + a surrogate pair + NUL + '!'
    ASSERT_EQ(platform::SysStringLength(s.Get()), 10u);
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(s.Get()[6], char16_t{0xD83D});
    EXPECT_EQ(s.Get()[7], char16_t{0xDE00});
    EXPECT_EQ(platform::SysStringToUtf8(s.Get()), utf8);
}

TEST(SystemString, LengthBeyondThirtyTwoBitByteCountIsRefused) {
    // 0x80000000 units take 2^32 bytes, one more than the count can hold; wrapped, it would read
    // 0.
    EXPECT_EQ(platform::AllocSysString(nullptr, 0x80000000u), nullptr);
}

}  // namespace
