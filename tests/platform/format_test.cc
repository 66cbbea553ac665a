#include "platform/format.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text.h"

namespace {

// Text that ends where an inaccessible page begins: reading past its end faults.
class TextBeforeGuardPage {
  public:
#ifdef _WIN32
    TextBeforeGuardPage() : page_(PageSize()) {
        base_ = static_cast<char*>(
            ::VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        EXPECT_NE(base_, nullptr);
        DWORD previous = 0;
        EXPECT_TRUE(::VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous));
    }
    ~TextBeforeGuardPage() {
        ::VirtualFree(base_, 0, MEM_RELEASE);
    }
#else
    TextBeforeGuardPage() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* base =
            ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        base_ = static_cast<char*>(base);
        EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~TextBeforeGuardPage() {
        ::munmap(base_, 2 * page_);
    }
#endif

    // Without a terminating NUL; replaces what was placed before.
    template <typename C>
    const C* Place(std::basic_string_view<C> text) {
        // The cast comes before the subtraction so that the size counts characters of C, not
        // bytes: with a page of 4096 bytes, three wide characters of four bytes start at offset
        // 4084. The text must fit in one page, since nothing checks that it does.
        C* start = reinterpret_cast<C*>(base_ + page_) - text.size();
        std::copy(text.begin(), text.end(), start);
        return start;
    }

  private:
#ifdef _WIN32
    static std::size_t PageSize() {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return info.dwPageSize;
    }
#endif

    std::size_t page_;
    char* base_ = nullptr;
};

// A call of the formatter, its result as wide text, and the text it must give.
struct TextCase {
    // Run by ExpectTexts, not when the table is built. A callable that captures by reference must
    // therefore be used while the test's locals still live.
    std::function<std::optional<std::wstring>()> format;
    std::wstring expected;
};

// An empty optional equals no text, so a refused format fails its case too. The trace gives the
// index of the case, which the comparison alone would not show.
void ExpectTexts(const std::vector<TextCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].format(), cases[i].expected);
    }
}

// A narrow result, which is ANSI text, as wide text.
std::optional<std::wstring> AsWide(std::optional<std::string> narrow) {
    if (!narrow)
        return std::nullopt;
    return platform::AnsiToWide(*narrow);
}

// The ANSI code page is UTF-8 except on Windows, where it is the system's own (1252, 936, ...).
// Cases of UTF-8's characters of several bytes run where it is; the cases of code page 936
// cover such characters everywhere.
bool AnsiIsUtf8() {
    return platform::WideToAnsi(L"\u00e9") == "\xC3\xA9";
}

TEST(Format, WideFormatTakesWideTextForPercentS) {
    // In a wide format %s takes wide text and %S narrow text. The width pads "ab" with three
    // blanks before it and "x" with three after it, and the precision cuts "wxyz" to two
    // characters.
    auto text =
        platform::FormatWide(L"[%s] %S|%5s|%-4s|%.2s", L"func", "narrow", L"ab", L"x", L"wxyz");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, L"[func] narrow|   ab|x   |wx");
}

TEST(Format, NarrowFormatTakesNarrowTextForPercentS) {
    auto text = platform::FormatNarrow("%s-%S-%ls", "a", L"b\u00e9", L"c");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a-" + platform::WideToAnsi(L"b\u00e9") + "-c");
}

TEST(Format, IntegerWidthsFollowTheCTypes) {
    unsigned long pid = 4312;
    // %hd keeps the low 16 bits of its argument: 70000 - 65536 = 4464. 2.25 lies exactly between
    // 2.2 and 2.3 and rounds to the even digit, and the width of five then puts two blanks before
    // it.
    auto text =
        platform::FormatWide(L"[%lu]_[%lu] %d %u %02d:%03u %x %X %lld %I64u %zu %hd %5.1f %%", pid,
                             5120ul, -7, 4000000000u, 9, 7u, 255u, 255u, -1LL,
                             18446744073709551615ULL, static_cast<size_t>(3), 70000, 2.25);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              L"[4312]_[5120] -7 4000000000 09:007 ff FF -1 18446744073709551615 3 4464   2.2 %");
}

// The system's C runtime: on Windows msvcrt's, not the compiler's own C99 printf (which gives
// "% u" a blank). Where msvcrt departs from C's rules, which the layer keeps, the format it is
// given is C's meaning spelt out: it pads with zeros after a precision, where C ignores the '0'
// flag, and it prints nothing for a zero in "%#.0o", where C prints the "0" of the alternate form.
void CRuntimeFormat(char* out, std::size_t size, const char* format, long long value) {
#ifdef _WIN32
    std::string text(format);
    const std::size_t precision = text.find('.');
    if (precision != std::string::npos) {
        const std::size_t flagsEnd = text.find_first_not_of("-+ #0", 2);
        text.erase(std::remove(text.begin() + 2, text.begin() + flagsEnd, '0'),
                   text.begin() + flagsEnd);
        const std::size_t zeroPrecision = text.find(".0");
        if (value == 0 && text.find('#') != std::string::npos &&
            zeroPrecision != std::string::npos && text[text.size() - 2] == 'o')
            text[zeroPrecision + 1] = '1';
    }
    ::_snprintf(out, size - 1, text.c_str(), value);
    out[size - 1] = '\0';
#else
    std::snprintf(out, size, format, value);
#endif
}

TEST(Format, IntegersMatchTheCRuntimeForEveryFlagWidthAndPrecision) {
    const char* const flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", " -", "+ #0"};
    const char* const widths[] = {"", "1", "7"};
    const char* const precisions[] = {"", ".0", ".3"};
    const char types[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    const long long values[] = {0, 1, -1, 42, 0x7FFF, INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX};
    for (const char* flag : flags) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                for (char type : types) {
                    const std::string format =
                        std::string("[%") + flag + width + precision + "ll" + type + "]";
                    for (long long value : values) {
                        char expected[64];
                        CRuntimeFormat(expected, sizeof expected, format.c_str(), value);
                        const auto text = platform::FormatNarrow(format.c_str(), value);
                        ASSERT_TRUE(text) << format;
                        ASSERT_EQ(*text, expected) << format << " " << value;
                        const auto wide =
                            platform::FormatWide(platform::Utf8ToWide(format).c_str(), value);
                        ASSERT_EQ(platform::WideToUtf8(*wide), expected) << format << " " << value;
                    }
                }
            }
        }
    }
}

// The module log's usual conversions, which it once formatted apart: every length modifier,
// characters and texts of both widths, the Windows spellings.
TEST(Format, LengthModifiersCharactersAndTextsOfTheLog) {
    const std::vector<TextCase> cases = {
        {[] {
             return platform::FormatWide(L"%hhd %hd %ld %lld %I64d %zu %jd %td %hhu %hu", 300,
                                         70000, -1L, LLONG_MIN, -2LL, std::size_t{3},
                                         std::intmax_t{-4}, std::ptrdiff_t{-5}, -1, -1);
         },
         L"44 4464 -1 -9223372036854775808 -2 3 -4 -5 255 65535"},
        // Sizes and differences of the target's width: on a 32-bit target a -1 is no 2^32 - 1.
        {[] {
             return platform::FormatWide(L"%zd %Id %td %tu", std::ptrdiff_t{-1}, std::ptrdiff_t{-2},
                                         std::ptrdiff_t{-3}, std::ptrdiff_t{-1});
         },
         L"-1 -2 -3 " + std::to_wstring(std::make_unsigned_t<std::ptrdiff_t>(-1))},
        {[] { return platform::FormatWide(L"%I32d %#.0o %#06x %300d", 7, 0u, 1u, 1); },
         L"7 0 0x0001 " + std::wstring(299, L' ') + L"1"},
        {[] { return platform::FormatWide(L"%c%C%lc%hc", L'w', 'n', L'x', 'y'); }, L"wnxy"},
        {[] {
             return platform::FormatWide(L"%s %S %ls %hs %ws", L"wide", "narrow", L"l", "h", L"w");
         },
         L"wide narrow l h w"},
        {[] {
             return platform::FormatWide(L"%s %S", static_cast<const wchar_t*>(nullptr),
                                         static_cast<const char*>(nullptr));
         },
         L"(null) (null)"},
        {[] {
             return platform::FormatWide(
                 L"%S %d%%", platform::WideToAnsi(L"Z\u00fcrich caf\u00e9").c_str(), 100);
         },
         L"Z\u00fcrich caf\u00e9 100%"},
        {[] { return platform::FormatWide(L"%s", L"\U0001F600"); }, L"\U0001F600"},
        {[&] {
             return AsWide(platform::FormatNarrow("count=%d %s %c %s %S", 42, "ab", 'A',
                                                  static_cast<const char*>(nullptr), L"b\u00e9"));
         },
         L"count=42 ab A (null) b\u00e9"},
    };
    ExpectTexts(cases);
    // A byte that is no character of the ANSI code page becomes U+FFFD.
    if (AnsiIsUtf8()) {
        EXPECT_EQ(platform::FormatWide(L"%C|%.1S", '\xC3', "\xC3"), L"\uFFFD|\uFFFD");
    }
}

#ifdef _WIN32
// The Windows rules of the texts, characters, integers and pointers are those of the system's C
// runtime, msvcrt's _snwprintf and _snprintf.
template <typename... Args>
void ExpectTheCRuntimes(const wchar_t* wide_format, const char* narrow_format, Args... args) {
    wchar_t wide[256];
    const int wide_length = ::_snwprintf(wide, std::size(wide), wide_format, args...);
    ASSERT_GE(wide_length, 0);
    EXPECT_EQ(platform::FormatWide(wide_format, args...),
              std::wstring(wide, static_cast<std::size_t>(wide_length)));
    char narrow[256];
    const int narrow_length = ::_snprintf(narrow, std::size(narrow), narrow_format, args...);
    ASSERT_GE(narrow_length, 0);
    EXPECT_EQ(platform::FormatNarrow(narrow_format, args...),
              std::string(narrow, static_cast<std::size_t>(narrow_length)));
}

TEST(Format, TextsCharactersAndPointersAreTheCRuntimes) {
    ExpectTheCRuntimes(L"%s|%S|%ls|%hs|%ws", "%S|%s|%ls|%hs|%ws", L"w", "n", L"l", "h", L"x");
    ExpectTheCRuntimes(L"%5s|%-5S|%.2s|%.1S|%5.1s", "%5S|%-5s|%.2S|%.1s|%5.1S", L"abc", "abc",
                       L"abc", "abc", L"abc");
    ExpectTheCRuntimes(L"%c|%C|%lc|%hc|%wc|%5c|%-3C", "%C|%c|%lc|%hc|%wc|%5C|%-3c", L'w', 'n', L'l',
                       'h', L'x', L'y', 'z');
    ExpectTheCRuntimes(L"%s|%S", "%S|%s", static_cast<const wchar_t*>(nullptr),
                       static_cast<const char*>(nullptr));
    ExpectTheCRuntimes(L"%p|%10p|%-10p|", "%p|%10p|%-10p|", reinterpret_cast<void*>(0x1234),
                       reinterpret_cast<void*>(0xab), nullptr);
    ExpectTheCRuntimes(L"%I64d|%I64u|%I32d|%Id|%Iu|%lld|%hd|%ld|%lu|%zu",
                       "%I64d|%I64u|%I32d|%Id|%Iu|%lld|%hd|%ld|%lu|%zu", -1LL, -1LL, -5, -6, 7u,
                       -8LL, 70000, -9L, 10ul, std::size_t{11});
    ExpectTheCRuntimes(L"%#x|%#X|%#o|%+d|% d|%05d|%-5d|%.3d|%5.3d|%d%%",
                       "%#x|%#X|%#o|%+d|% d|%05d|%-5d|%.3d|%5.3d|%d%%", 255, 255, 8, 5, 5, -5, 5, 5,
                       5, 1);
}
#endif

TEST(Format, PointersAndNullStrings) {
    // Pointers come out as upper case digits without 0x, zero-filled to two digits per byte: with
    // 8-byte pointers, ten zeros and then ABCDEF.
    auto text = platform::FormatWide(L"%p %s", reinterpret_cast<void*>(0xABCDEF),
                                     static_cast<const wchar_t*>(nullptr));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::wstring(2 * sizeof(void*) - 6, L'0') + L"ABCDEF (null)");
}

TEST(Format, PrecisionLimitsHowMuchOfAStringIsRead) {
    TextBeforeGuardPage guard;
    const std::vector<TextCase> cases = {
        {[&] { return AsWide(platform::FormatNarrow("%.3s", guard.Place<char>("abc"))); }, L"abc"},
        {[&] { return AsWide(platform::FormatNarrow("[%.2S]", guard.Place<wchar_t>(L"ab"))); },
         L"[ab]"},
        // A character beyond the BMP takes a byte at least (a '?' where the ANSI code page has
        // no code for it), and where it is a surrogate pair, two units.
        {[&] {
             return AsWide(
                 platform::FormatNarrow("[%.2S]", guard.Place<wchar_t>(L"\U0001F600\U0001F600")));
         },
         AnsiIsUtf8() ? L"[]" : L"[??]"},
        {[&] { return platform::FormatWide(L"%.3s", guard.Place<wchar_t>(L"abc")); }, L"abc"},
        {[&] {
             return platform::FormatWide(
                 L"%.3S", guard.Place<char>(std::string_view(platform::WideToAnsi(L"a\u00e9b"))));
         },
         L"a\u00e9b"},
        {[&] { return platform::FormatWide(L"%-5.*hs|", 2, guard.Place<char>("xy")); }, L"xy   |"},
    };
    ExpectTexts(cases);
}

TEST(Format, NarrowResultNeverEndsInPartOfACharacter) {
    if (!AnsiIsUtf8())
        GTEST_SKIP() << "the ANSI code page is not UTF-8 here";
    // The precision counts bytes; U+00E9 takes two of them, U+4E2D three and U+1F600 four (where
    // wchar_t is UTF-16, a surrogate pair that is one character).
    auto text = platform::FormatNarrow("%.2S|%.3ls|%5.3ls|%.1S|", L"\u00e9\u00e9", L"a\u4e2d",
                                       L"a\u4e2d", L"\u00e9");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "\xC3\xA9|a|    a||");
    EXPECT_EQ(platform::FormatNarrow("%.5S|%.4S|", L"a\U0001F600b", L"a\U0001F600b"),
              "a\xF0\x9F\x98\x80|a|");
}

TEST(Format, StarWidthsAndPrecisions) {
    // A negative star width means left alignment in its absolute value, so -3 gives "1" and two
    // blanks. A negative star precision counts as none given, so 5 and "all" are shown in full.
    auto text = platform::FormatNarrow("%*d|%-*d|%.*d|%.*s|", -3, 1, 2, 2, -1, 5, -1, "all");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "1  |2 |5|all|");
}

TEST(Format, CountsThatDoNotFitAnIntAreRefused) {
    EXPECT_FALSE(platform::FormatNarrow("%99999999999d", 1));
    // One more than INT_MAX, the smallest count that no longer fits.
    EXPECT_FALSE(platform::FormatNarrow("%2147483648d", 1));
    EXPECT_FALSE(platform::FormatNarrow("%.99999999999f", 1.0));
    EXPECT_FALSE(platform::FormatWide(L"%2147483648s", L"x"));
    // A negative width is used by its absolute value, and that of INT_MIN is 2147483648, which an
    // int cannot hold.
    EXPECT_FALSE(platform::FormatNarrow("%*d", INT_MIN, 1));
}

TEST(Format, MalformedFormatsAreRefused) {
    int ignored = 0;
    EXPECT_FALSE(platform::FormatWide(L"trailing %"));
    EXPECT_FALSE(platform::FormatWide(L"%q", 1));
    // The argument is a valid pointer, so it is the conversion itself that is refused.
    EXPECT_FALSE(platform::FormatNarrow("%n", &ignored));
    EXPECT_FALSE(platform::FormatWide(nullptr));
}

// The arguments are taken by value so that literals arrive as pointers, the form a variable
// argument list needs. The type of the format chooses between this overload and the narrow one.
std::optional<std::wstring> Bounded(std::size_t bound, const wchar_t* format, auto... args) {
    return platform::FormatWideBounded(bound, format, args...);
}

std::optional<std::string> Bounded(std::size_t bound, const char* format, auto... args) {
    return platform::FormatNarrowBounded(bound, format, args...);
}

// Without a sanitizer, whose shadow memory needs more address space than this, a process of one
// GiB: a field of INT_MAX wide characters alone would take eight. A 32-bit Windows process has
// at most four GiB of address space, which is too little for that field already.
void LimitAddressSpace() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
#endif
}

// A field as wide or as precise as an int allows fills the result up to its bound, and no more
// of it is ever made.
TEST(Format, HugeWidthsAndPrecisionsFillOnlyTheBound) {
    LimitAddressSpace();
    // The padding alone reaches the largest length a result may have, so the x after it is never
    // shown.
    EXPECT_EQ(platform::FormatWide(L"%2147483647S", "x"),
              std::wstring(platform::kMaxFormattedChars, L' '));

    constexpr std::size_t kBound = 64;
    // The double nearest to 0.1, written out in full: 57 characters, which is less than the bound.
    // %g drops trailing zeros and so ends here, while %#g goes on with seven zeros up to 64.
    const std::wstring exact_tenth = L"0.1000000000000000055511151231257827021181583404541015625";
    struct Case {
        const char* name;
        std::optional<std::wstring> got;
        std::wstring expected;
    };
    // These are formatted while the array is built, before the loop starts. Where width and
    // precision are both huge their difference decides: 2147483647 less 2147483646 leaves one
    // blank before the zeros. The digit itself, like the exponent of %e, lies far beyond the
    // bound.
    const Case cases[] = {
        {"wide padding before", Bounded(kBound, L"%2147483647S", "x"), std::wstring(64, L' ')},
        {"padding after", Bounded(kBound, L"%-2147483647S", "x"), L"x" + std::wstring(63, L' ')},
        {"star width after", Bounded(kBound, L"%-*d", INT_MAX, -5), L"-5" + std::wstring(62, L' ')},
        {"integer precision", Bounded(kBound, L"%.2147483647d", 5), std::wstring(64, L'0')},
        {"padding of one before the digits", Bounded(kBound, L"%2147483647.2147483646d", 7),
         L" " + std::wstring(63, L'0')},
        {"zeros after the sign", Bounded(kBound, L"%+02147483647d", 42),
         L"+" + std::wstring(63, L'0')},
        {"star precision of a float", Bounded(kBound, L"%.*f", INT_MAX, 0.5),
         L"0.5" + std::wstring(61, L'0')},
        {"exponent never shown", Bounded(kBound, L"%.2147483647e", 1.0),
         L"1." + std::wstring(62, L'0')},
        {"%g shows the exact value", Bounded(kBound, L"%.2147483647g", 0.1), exact_tenth},
        {"%#g keeps its zeros", Bounded(kBound, L"%#.2147483647g", 0.1),
         exact_tenth + std::wstring(kBound - exact_tenth.size(), L'0')},
        {"%g padded before", Bounded(kBound, L"%2147483600.2147483647g", 0.1),
         std::wstring(64, L' ')},
        {"pointer", Bounded(kBound, L"%2147483647p", nullptr), std::wstring(64, L' ')},
        {"character", Bounded(kBound, L"%-2147483647c", L'c'), L"c" + std::wstring(63, L' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(Bounded(kBound, "%2147483647s", "x"), std::string(kBound, ' '));
}

// Cutting a field down to what the bound shows changes none of the characters it shows.
TEST(Format, ABoundShowsTheStartOfTheWholeResult) {
    constexpr std::size_t kBound = 40;
    // Each case is formatted twice, with different bounds, and must agree with itself. In the
    // first, the width exceeds the precision by ten, so the 40 characters shown are ten blanks and
    // thirty of the 2985 zeros that come before 12345.
    const std::function<std::optional<std::wstring>(std::size_t)> cases[] = {
        [](std::size_t bound) { return Bounded(bound, L"%3000.2990d", 12345); },
        [](std::size_t bound) { return Bounded(bound, L"%-3000.2000x", 0xabcu); },
        [](std::size_t bound) { return Bounded(bound, L"%03000d", -77); },
        [](std::size_t bound) { return Bounded(bound, L"%#3000.2990o", 8u); },
        [](std::size_t bound) { return Bounded(bound, L"%+30000.29990e", 1.5); },
        [](std::size_t bound) { return Bounded(bound, L"%#30000.29995g", 2.0 / 3); },
        [](std::size_t bound) { return Bounded(bound, L"%30000.29000g", 0.1); },
        [](std::size_t bound) { return Bounded(bound, L"%.30000f", 1e300); },
        [](std::size_t bound) { return Bounded(bound, L"%-30000.29990Lf", 1.25L); },
        [](std::size_t bound) { return Bounded(bound, L"ab%*.*dcd", 3000, 2990, 1); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const std::optional<std::wstring> whole = cases[i](platform::kMaxFormattedChars);
        ASSERT_TRUE(whole);
        // Without a result longer than the bound the comparison below would say nothing about
        // cutting.
        ASSERT_GT(whole->size(), kBound);
        EXPECT_EQ(cases[i](kBound), whole->substr(0, kBound));
    }
}

TEST(Format, ACutIsNoFailureButTheRestOfTheFormatIsChecked) {
    EXPECT_EQ(Bounded(3, L"abc%sdef", L"xyz"), L"abc");
    // A bound of zero gives empty text, which is a success and not a refusal.
    EXPECT_EQ(Bounded(0, L"%d", 5), L"");
    // The field of 100 fills the bound of four long before the end, yet the lone % after it is
    // still found and refuses the whole format.
    EXPECT_FALSE(Bounded(4, L"%100s%", L"x"));
}

// Turns plain arguments into the va_list that the buffer functions take. The format is the last
// named parameter because va_start needs it there. The choice is made at compile time, since a
// wide buffer would not compile in the narrow branch, nor a narrow one in the wide branch.
template <typename CharT>
platform::FormatResult Into(CharT* buffer, std::size_t capacity, platform::NarrowText narrow,
                            const CharT* format, ...) {
    va_list args;
    va_start(args, format);
    platform::FormatResult result;
    if constexpr (sizeof(CharT) == 1)
        result = platform::FormatNarrowInto(buffer, capacity, format, args, narrow);
    else
        result = platform::FormatWideInto(buffer, capacity, format, args, narrow);
    va_end(args);
    return result;
}

TEST(Format, IntoABufferCutsWhatDoesNotFitAndStillRejectsALaterMalformedConversion) {
    using platform::NarrowText;
    wchar_t wide[8];
    // Eight cells hold seven characters and the terminator, so only the three blanks of the padded
    // "   42" fit after "abcd". The length does not count the terminator.
    platform::FormatResult result =
        Into(wide, std::size(wide), NarrowText::kAnsi, L"ab%sd%5u", L"c", 42u);
    EXPECT_EQ(std::wstring(wide), L"abcd   ");
    EXPECT_EQ(result.length, 7u);
    EXPECT_TRUE(result.truncated);
    EXPECT_FALSE(result.rejected);

    result = Into(wide, std::size(wide), NarrowText::kAnsi, L"%d", 123);
    EXPECT_EQ(std::wstring(wide), L"123");
    EXPECT_FALSE(result.truncated);

    char narrow[4];
    // The unknown conversion lies behind the cut and is still reported, while the buffer holds the
    // terminated start of the text.
    result = Into(narrow, std::size(narrow), NarrowText::kAnsi, "abcdef%q");
    EXPECT_EQ(std::string(narrow), "abc");
    EXPECT_TRUE(result.rejected);
    // The single cell goes to the terminator, so nothing of the text is shown.
    result = Into(narrow, 1, NarrowText::kAnsi, "x");
    EXPECT_EQ(std::string(narrow), "");
    EXPECT_TRUE(result.truncated);
}

// A caller that learns the whole length of a cut result can format it again into enough room;
// conversions between narrow and wide text are cut where the room ends as well, in code page 936
// too, where a precision keeps whole characters only and an unmappable one counts as its '?'.
TEST(Format, IntoABufferTellsTheWholeLengthOfACutResult) {
    using platform::NarrowText;
    struct Case {
        std::function<platform::FormatResult(std::wstring&)> format;
        std::wstring expected;
        std::size_t full_length;
    };
    // Formatting into a buffer of capacity characters; a narrow result is read back by decode.
    const auto wide_in = [](NarrowText narrow_text) {
        return [=](std::size_t capacity, auto... args) {
            return [=](std::wstring& text) {
                std::vector<wchar_t> buffer(capacity);
                const auto result = Into(buffer.data(), capacity, narrow_text, args...);
                text = buffer.data();
                return result;
            };
        };
    };
    const auto narrow_in = [](NarrowText narrow_text, std::wstring (*decode)(const char*)) {
        return [=](std::size_t capacity, auto... args) {
            return [=](std::wstring& text) {
                std::vector<char> buffer(capacity);
                const auto result = Into(buffer.data(), capacity, narrow_text, args...);
                text = decode(buffer.data());
                return result;
            };
        };
    };
    const auto wide = wide_in(NarrowText::kAnsi);
    const auto narrow =
        narrow_in(NarrowText::kAnsi, [](const char* ansi) { return platform::AnsiToWide(ansi); });
    const auto wide936 = wide_in(NarrowText::kCp936);
    // The bytes of a result in code page 936, each as the character of that number.
    const auto narrow936 = narrow_in(NarrowText::kCp936, [](const char* bytes) {
        std::wstring widened;
        for (; *bytes != 0; ++bytes)
            widened.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*bytes)));
        return widened;
    });
    // U+0E01 has no code in 936; U+4E2D U+6587 are D6 D0 CE C4.
    std::vector<Case> cases = {
        {wide(8, L"ab%sd%5u", L"c", 42u), L"abcd   ", 9},
        {narrow936(16, "%-5.3ls|%.2S|%.3S|", L"\u4e2d\u6587", L"\u0e01\u4e2d", L"\u0e01\u4e2d"),
         L"\xD6\xD0   |?|?\xD6\xD0|", 12},
        {narrow936(4, "%S|", L"\u4e2d\u6587"), L"\xD6\xD0\xCE", 5},
        {narrow936(8, "%4.1S|%lc", L"\u4e2d", L'\u0e01'), L"    |?", 6},
        {wide936(3, L"%S|", "\xD6\xD0\xCE\xC4"), L"\u4e2d\u6587", 3},
        {wide936(16, L"%-3.1S|%S", "\xD6\xD0\xCE\xC4", "a\x81"), L"\u4e2d  |a\ufffd", 6},
    };
    if (AnsiIsUtf8()) {
        cases.insert(
            cases.end(),
            {
                {wide(4, L"%-6S|", "\xC3\xA9\xC3\xA9"), L"\u00e9\u00e9 ", 7},
                {wide(3, L"%4S", "\xC3\xA9"), L"  ", 4},
                {wide(16, L"%.1S|%3.2S", "\xC3\xA9\xC3\xA9", "ab\xC3\xA9"), L"\u00e9| ab", 5},
                {narrow(2, "%S", L"a\u4e2d"), L"a", 4},
                {narrow(5, "%-4.3S|%S", L"\u00e9\u00e9", L"long"), L"\u00e9  ", 9},
                {narrow(4, "%5S", L"\u00e9"), L"   ", 5},
            });
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::wstring text;
        const platform::FormatResult result = cases[i].format(text);
        EXPECT_EQ(text, cases[i].expected);
        EXPECT_EQ(result.full_length, cases[i].full_length);
        EXPECT_EQ(result.truncated, result.full_length > result.length);
        EXPECT_FALSE(result.rejected);
    }
}

TEST(Format, CodePage936ForNarrowText) {
    using platform::NarrowText;
    // U+4E2D U+6587 are D6 D0 CE C4 in code page 936.
    wchar_t wide[16];
    // In a wide format the precision counts characters, so %.1S takes both bytes D6 D0, and the
    // width of three adds two blanks to that one character.
    Into(wide, std::size(wide), NarrowText::kCp936, L"%S|%.1S|%3.1hs|", "\xD6\xD0\xCE\xC4",
         "\xD6\xD0\xCE\xC4", "\xD6\xD0");
    EXPECT_EQ(std::wstring(wide), L"\u4e2d\u6587|\u4e2d|  \u4e2d|");

    char narrow[16];
    // Here the precision counts bytes: three hold one character of two bytes, and the third stays
    // unused. Narrow text for %s passes through unchanged.
    Into(narrow, std::size(narrow), NarrowText::kCp936, "%S|%.3ls|%s", L"\u4e2d\u6587",
         L"\u4e2d\u6587", "\xD6\xD0");
    EXPECT_EQ(std::string(narrow), "\xD6\xD0\xCE\xC4|\xD6\xD0|\xD6\xD0");
}

// The caller's buffer bounds what a floating-point field costs, not only what it shows.
TEST(Format, IntoABufferAHugeFloatingFieldCostsNoMoreThanTheBuffer) {
    // Set here as well, so that the test also means something when it runs alone.
    LimitAddressSpace();
    wchar_t wide[64];
    platform::FormatResult result =
        Into(wide, std::size(wide), platform::NarrowText::kAnsi, L"%.2147483647f", 0.5);
    EXPECT_EQ(std::wstring(wide), L"0.5" + std::wstring(60, L'0'));
    EXPECT_TRUE(result.truncated);
    char narrow[16];
    // The number takes 12 characters, and three blanks of the huge padding fill the 15 that fit
    // before the terminator.
    result = Into(narrow, std::size(narrow), platform::NarrowText::kAnsi, "%-2147483647e", 1.0);
    EXPECT_EQ(std::string(narrow), "1.000000e+00   ");
}

}  // namespace
