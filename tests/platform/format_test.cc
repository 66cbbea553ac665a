#include "platform/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, WideFormatTakesWideTextForPercentS) {
    auto text =
        platform::FormatWide(L"[%s] %S|%5s|%-4s|%.2s", L"func", "narrow", L"ab", L"x", L"wxyz");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, L"[func] narrow|   ab|x   |wx");
}

TEST(Format, NarrowFormatTakesNarrowTextForPercentS) {
    auto text = platform::FormatNarrow("%s-%S-%ls", "a", L"b\u00e9", L"c");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a-b\xC3\xA9-c");
}

TEST(Format, IntegerWidthsFollowTheCTypes) {
    unsigned long pid = 4312;
    auto text =
        platform::FormatWide(L"[%lu]_[%lu] %d %u %02d:%03u %x %X %lld %I64u %zu %hd %5.1f %%", pid,
                             5120ul, -7, 4000000000u, 9, 7u, 255u, 255u, -1LL,
                             18446744073709551615ULL, static_cast<size_t>(3), 70000, 2.25);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              L"[4312]_[5120] -7 4000000000 09:007 ff FF -1 18446744073709551615 3 4464   2.2 %");
}

TEST(Format, PointersAndNullStrings) {
    auto text = platform::FormatWide(L"%p %s", reinterpret_cast<void*>(0xABCDEF),
                                     static_cast<const wchar_t*>(nullptr));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::wstring(2 * sizeof(void*) - 6, L'0') + L"ABCDEF (null)");
}

TEST(Format, MalformedFormatsAreRefused) {
    int ignored = 0;
    EXPECT_FALSE(platform::FormatWide(L"trailing %"));
    EXPECT_FALSE(platform::FormatWide(L"%q", 1));
    EXPECT_FALSE(platform::FormatNarrow("%n", &ignored));
    EXPECT_FALSE(platform::FormatWide(nullptr));
}

}  // namespace
