// The log's own message formatting gives exactly what the layer's formatter gives, for the
// formats it handles itself and for those it hands on.
#include "modlog/MessageText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/format.h"

namespace {

// A small storage, so that longer messages move to the heap on the way.
constexpr std::size_t kStorage = 8;

template <typename Char>
std::optional<std::basic_string<Char>> LogText(const Char* format, ...) {
    Char storage[kStorage];
    modlog::TextBuffer<Char> text(storage, kStorage);
    va_list args;
    va_start(args, format);
    const bool formatted = modlog::FormatMessageText(format, args, text);
    va_end(args);
    if (!formatted)
        return std::nullopt;
    return std::basic_string<Char>(text.view());
}

std::optional<std::wstring> LayerText(const wchar_t* format, auto... args) {
    return platform::FormatWide(format, args...);
}
std::optional<std::string> LayerText(const char* format, auto... args) {
    return platform::FormatNarrow(format, args...);
}

// Formats with both and compares; the expected text pins the common cases on their own.
#define EXPECT_SAME_TEXT(expected, format, ...)          \
    do {                                                 \
        SCOPED_TRACE(format);                            \
        const auto ours = LogText(format, __VA_ARGS__);  \
        EXPECT_EQ(ours, LayerText(format, __VA_ARGS__)); \
        EXPECT_EQ(ours, decltype(ours)(expected));       \
    } while (0)

TEST(MessageText, IntegersWithFlagsWidthsAndLengths) {
    EXPECT_SAME_TEXT(L"record 000042, tail", L"record %06d, %s", 42, L"tail");
    EXPECT_SAME_TEXT(L"-5 7 4000000000 ff FF 10", L"%d %i %u %x %X %o", -5, 7, 4000000000u, 255u,
                     255u, 8u);
    EXPECT_SAME_TEXT(L"+5  5 +5 5    | -0042   007 +03   | |-",
                     L"%+d % d %+ d %-5d| %05d %5.3d %-+6.2d| %.0d|%c", 5, 5, 5, 5, -42, 7, 3, 0,
                     L'-');
    EXPECT_SAME_TEXT(L"0xff 0XFF 010 0 0 0x0001", L"%#x %#X %#o %#.0o %#x %#06x", 255u, 255u, 8u,
                     0u, 0u, 1u);
    EXPECT_SAME_TEXT(L"44 4464 -1 -9223372036854775808 -2 3 -4 -5 255 65535",
                     L"%hhd %hd %ld %lld %I64d %zu %jd %td %hhu %hu", 300, 70000, -1L, LLONG_MIN,
                     -2LL, std::size_t{3}, std::intmax_t{-4}, std::ptrdiff_t{-5}, -1, -1);
    EXPECT_SAME_TEXT(L"[4312]_[5120] 18446744073709551615 7", L"[%lu]_[%lu] %I64u %I32d", 4312ul,
                     5120ul, ULLONG_MAX, 7);
    EXPECT_SAME_TEXT(std::wstring(299, L' ') + L"1", L"%300d", 1);
}

TEST(MessageText, CharactersAndTexts) {
    EXPECT_SAME_TEXT(L"wnxy", L"%c%C%lc%hc", L'w', 'n', L'x', 'y');
    EXPECT_SAME_TEXT(L"wide narrow l h w", L"%s %S %ls %hs %ws", L"wide", "narrow", L"l", "h",
                     L"w");
    EXPECT_SAME_TEXT(L"(null) (null)", L"%s %S", static_cast<const wchar_t*>(nullptr),
                     static_cast<const char*>(nullptr));
    EXPECT_SAME_TEXT(L"Grüße \uFFFD 100%", L"%S %C %d%%",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e",
                     '\xC3', 100);
    EXPECT_SAME_TEXT(L"\U0001F600", L"%s", L"\U0001F600");
    EXPECT_SAME_TEXT("count=42 ab A (null) b\xC3\xA9", "count=%d %s %c %s %S", 42, "ab", 'A',
                     static_cast<const char*>(nullptr), L"b\u00e9");
}

TEST(MessageText, OtherConversionsAreHandedOn) {
    EXPECT_SAME_TEXT(L"   ab|wx|n   |  3.1|  7", L"%5s|%.2s|%-4S|%5.1f|%*d", L"ab", L"wxyz", "n",
                     3.14159, 3, 7);
    EXPECT_SAME_TEXT(" 3.14|ab  |", "%5.2f|%-4s|", 3.14159, "ab");
}

TEST(MessageText, RefusedFormatsAreRefused) {
    for (const wchar_t* format : {L"wide %n", L"ends in %", L"%y", L"%5"}) {
        SCOPED_TRACE(testing::Message() << format);
        int count = 0;
        EXPECT_EQ(LogText(format, &count), std::nullopt);
        EXPECT_EQ(LayerText(format, &count), std::nullopt);
    }
    EXPECT_EQ(LogText("rate 100%n done", 0), std::nullopt);
}

}  // namespace
