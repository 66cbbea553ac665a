// The log formats its messages whole into storage that the thread reuses: a message that
// outgrows the storage is formatted again into room of its whole length, up to the formatter's
// bound.
#include "modlog/MessageText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/text.h"

namespace {

// A small storage, so that longer messages move to the heap on the way.
constexpr std::size_t kStorage = 8;

// The message, as wide text, that replaces what the buffer held; empty optional when the format
// is refused, which leaves no text.
template <typename Char>
std::optional<std::wstring> LogText(const Char* format, ...) {
    Char storage[kStorage];
    modlog::TextBuffer<Char> text(storage, kStorage);
    for (char c : std::string_view("stale"))
        text.push_back(static_cast<Char>(c));
    va_list args;
    va_start(args, format);
    const bool formatted = modlog::FormatMessageText(format, args, text);
    va_end(args);
    if (!formatted) {
        EXPECT_EQ(text.size(), 0u);
        return std::nullopt;
    }
    if constexpr (sizeof(Char) == 1)
        return platform::AnsiToWide(text.view());
    else
        return std::wstring(text.view());
}

TEST(MessageText, MessagesComeWholeUpToTheBound) {
    struct Case {
        std::function<std::optional<std::wstring>()> text;
        std::wstring expected;
    };
    // Narrow text is in the system's ANSI code page (UTF-8 where the system is not Windows).
    const std::string grusse = platform::WideToAnsi(L"Gr\u00fc\u00dfe");
    const std::string acute = platform::WideToAnsi(L"\u00e9");
    const std::vector<Case> cases = {
        {[] { return LogText(L"%d", 1234567); }, L"1234567"},  // fills the storage
        {[] { return LogText(L"%d", 12345678); }, L"12345678"},
        {[] { return LogText("%d", 12345678); }, L"12345678"},
        {[] { return LogText(L"record %06d, %s", 42, L"tail"); }, L"record 000042, tail"},
        {[] { return LogText(L"%300d", 1); }, std::wstring(299, L' ') + L"1"},
        // Narrow text in a wide message: counted in characters, not bytes.
        {[&] { return LogText(L"%S|%-8S|%2S", grusse.c_str(), "ab", acute.c_str()); },
         L"Gr\u00fc\u00dfe|ab      | \u00e9"},
        // Wide text in a narrow message, cut by the first storage within a character.
        {[] { return LogText("%S, %s %d", L"ab\u4e2d\u4e2d", "n", 42); },
         platform::AnsiToWide(platform::WideToAnsi(L"ab\u4e2d\u4e2d")) + L", n 42"},
        // The precision counts bytes: as many whole characters as fit in three.
        {[] { return LogText("%-6.3S|", L"\u00e9\u00e9"); },
         std::wstring(std::min<std::size_t>(2, 3 / acute.size()), L'\u00e9') + L"    |"},
        // A field as wide as an int allows is cut at the bound, not built whole.
        {[] { return LogText(L"%2147483647S", "x"); },
         std::wstring(platform::kMaxFormattedChars, L' ')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].text(), cases[i].expected);
    }
}

TEST(MessageText, RefusedFormatsLeaveNoText) {
    // Each takes one int at most before it is refused.
    for (const wchar_t* format :
         {L"wide %n", L"ends in %", L"%y", L"%300d beyond the storage %y"}) {
        SCOPED_TRACE(testing::Message() << format);
        EXPECT_EQ(LogText(format, 1), std::nullopt);
    }
    EXPECT_EQ(LogText("rate 100%n done", 1), std::nullopt);
}

}  // namespace
