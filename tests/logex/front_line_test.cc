/*
 * Pins down the text a log statement leaves behind, from the header's layout through the
 * formatting of the message to the UTF-8 bytes in the shared ring. The fixture's tests write
 * through front_ with WriteWide or WriteNarrow, steer it by fields of block_ and read the ring
 * back with the time masked; Expand fills the process field and the key into the expected text.
 * FormatHeader, TriggerBlock and StatementKey are called directly where no ring is needed. A field
 * of block_ has to be set before the write it is meant to affect, and it stays set for the rest of
 * the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FrontFixture.h"
#include "logex/LogLine.h"
#include "logex/ShareLogFile.h"
#include "logex/StatementKey.h"
#include "platform/format.h"

namespace {

using namespace KZLOGEX;
using kztest::ExpectedKey;
using kztest::PadHeader;
using kztest::Statement;
using kztest::WriteNarrow;
using kztest::WriteWide;

class FrontLineTest : public kztest::FrontTest {};

// Replaces "{K}" by the key in 8 hexadecimal digits, "{P}" by the process field.
std::string Expand(std::string text, std::uint32_t key) {
    // Eight digits and the terminator; a 32-bit key cannot need more.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", key);
    // The search starts again from the front after a replacement, so a placeholder may occur
    // several times. It comes to an end because hexadecimal digits cannot form a placeholder.
    for (std::size_t at; (at = text.find("{K}")) != std::string::npos;)
        text.replace(at, 3, hex);
    for (std::size_t at; (at = text.find("{P}")) != std::string::npos;)
        text.replace(at, 3, kztest::ProcessField());
    return text;
}

// The long header, with key and parameter, needs both an outputFlag of 1 and a statement that
// brings a key cache. Either one alone leaves the short header, as the last two cases show.
TEST_F(FrontLineTest, HeaderShapes) {
    // High enough to let the case of level 9 through, which has no name of its own and prints as
    // Unknown, wider than the usual five columns.
    block_->logLevel = 9;
    // Without its scope the name has 50 characters. The header keeps the last 32 of them, which
    // are 22 times f and the ten digits.
    const std::wstring long_function = L"CShape::" + std::wstring(40, L'f') + L"0123456789";
    struct Case {
        Statement statement;
        std::uint32_t outputFlag;
        bool keyed;
        std::string header;
    };
    const std::vector<Case> cases = {
        {{.level = 5, .line = 62, .function = L"CCompanyCFGBase::OnRefreshConfig"},
         0,
         false,
         "[TRACE][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@62@OnRefreshConfig]: "},
        {{.level = 2, .line = 0, .function = L"GetFunc"},
         0,
         false,
         "[ERROR][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@0@GetFunc]: "},
        {{.level = 3, .line = 7},
         0,
         false,
         "[ WARN][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@7]: "},
        {{.level = 6, .line = -3, .function = L"CX::"},
         0,
         false,
         "[DEBUG][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: "},
        {{.level = 9, .line = 1, .function = long_function.c_str()},
         0,
         false,
         "[Unknown][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@1@" + std::string(22, 'f') +
             "0123456789]: "},
        {{.level = 4, .source = L"C:\\src\\x/y/Name.cc"},
         0,
         false,
         "[ INFO][hh:mm:ss.mmm][{P}][KzSPA.dll->Name.cc]: "},
        {{.level = 4, .parameter = 77, .line = 5, .function = L"F"},
         1,
         true,
         "[ INFO.{K}.77][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@5@F]: "},
        {{.level = 1, .line = 5},
         1,
         true,
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@5]: "},
        {{.level = 1},
         1,
         true,
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: "},
        {{.level = 1, .line = 5},
         1,
         false,
         "[FATAL][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@5]: "},
        {{.level = 1, .line = 5},
         0,
         true,
         "[FATAL][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@5]: "},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        block_->outputFlag = c.outputFlag;
        // Fresh for each case, so that the key checked below was worked out by this very write and
        // not left over from an earlier one.
        StatementKeyCache cache{0};
        Statement statement = c.statement;
        if (c.keyed)
            statement.cache = &cache;
        WriteWide(front_, statement, L"message %d", 1);
        // The key reaches the cache even if outputFlag is 0 and the header does not show it. A
        // statement without a cache leaves the local one at 0.
        EXPECT_EQ(cache.key, c.keyed ? ExpectedKey(L"CompanyBasicConfig", L"message %d") : 0u);
        expected.push_back(PadHeader(Expand(c.header, cache.key)) + "message 1");
    }
    EXPECT_EQ(Lines(), expected);
}

// The header writer against printf of the six formats, for fields at their edges.
TEST(LineHeaderTest, WritesWhatTheFormatsPrint) {
    // A shape is also the index of its format, so both lists must keep the same order. The three
    // long shapes come first and take the key and the parameter.
    enum Shape { kLongFunction, kLongLine, kLongPlain, kShortFunction, kShortLine, kShortPlain };
    const wchar_t* const formats[] = {
        L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ",
        L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: ",
        L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: ",
        L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ",
        L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: ",
        L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: "};
    // Longer than a whole line, so that the header has to be cut in the middle of the module name.
    const std::wstring huge(9000, L'h');
    struct Case {
        LineHeader header;
        Shape shape;
        const wchar_t* level;
        const wchar_t* function;  // as printed
    };
    // The edges are the largest 32-bit numbers, the largest and smallest line number, levels
    // outside the named range and null names. Numbers wider than their column push the rest to the
    // right. A negative line without a function counts as no line, and x:: has an empty function,
    // so it falls back to the form that ends with the line.
    const Case cases[] = {
        {{4, true, 0xABCDEF01u, 4294967295u, 23, 5, 9, 7, L"Host.exe", 4312, 5120, L"KzSPA.dll",
          L"CompanyBasicConfig", 62, L"C::OnRefreshConfig"},
         kLongFunction,
         L"INFO",
         L"OnRefreshConfig"},
        {{1, true, 1, 0, 0, 0, 0, 0, L"a", 4294967295u, 4294967295u, L"m", L"s", -2147483647 - 1,
          nullptr},
         kLongPlain,
         L"FATAL",
         nullptr},
        {{6, true, 0, 7, 12, 34, 56, 999, L"p", 1, 123456, L"m", L"s", 5, L"x::"},
         kLongLine,
         L"DEBUG",
         nullptr},
        {{9, false, 0, 0, 1, 2, 3, 4, nullptr, 77, 7, nullptr, nullptr, 0, L"F"},
         kShortFunction,
         L"Unknown",
         L"F"},
        {{-1, false, 0, 0, 1, 2, 3, 4, L"p", 77, 7, L"m", L"s", 2147483647, nullptr},
         kShortLine,
         L"Unknown",
         nullptr},
        {{0, false, 0, 0, 1, 2, 3, 4, L"p", 77, 7, L"m", L"s", -5, nullptr},
         kShortPlain,
         L"DISABLE",
         nullptr},
        {{3, false, 0, 0, 1, 2, 3, 4, L"p", 77, 7, huge.c_str(), L"s", 1, L"F"},
         kShortFunction,
         L"WARN",
         L"F"},
    };
    for (const Case& c : cases) {
        const LineHeader& h = c.header;
        std::optional<std::wstring> expected;
        // The forms without a function or a line get more arguments than they print. A printf
        // format ignores the surplus at its end, so two calls serve six formats.
        switch (c.shape) {
            case kLongFunction:
            case kLongLine:
            case kLongPlain:
                expected =
                    platform::FormatWide(formats[c.shape], c.level, h.key, h.parameter, h.hour,
                                         h.minute, h.second, h.millisecond, h.process, h.processId,
                                         h.threadId, h.module, h.source, h.line, c.function);
                break;
            default:
                expected = platform::FormatWide(formats[c.shape], c.level, h.hour, h.minute,
                                                h.second, h.millisecond, h.process, h.processId,
                                                h.threadId, h.module, h.source, h.line, c.function);
                break;
        }
        ASSERT_TRUE(expected);
        // Blanks fill the header up to 80 columns, where the message begins. The cut comes after
        // that and leaves one place of the line for the terminator.
        if (expected->size() < 80)
            expected->resize(80, L' ');
        if (expected->size() > kLineChars - 1)
            expected->resize(kLineChars - 1);
        wchar_t line[kLineChars];
        const std::size_t length = FormatHeader(h, line);
        EXPECT_EQ(length, expected->size()) << c.shape;
        // EXPECT_EQ would print both texts in full, thousands of characters for the huge module;
        // here at most 200 are shown.
        EXPECT_TRUE(std::wstring(line, length) == *expected)
            << platform::WideToUtf8(std::wstring(line, std::min<std::size_t>(length, 200)));
    }
}

TEST_F(FrontLineTest, HeaderLongerThanEightyColumnsIsNotPadded) {
    // The module's 90 letters alone exceed the 80 columns, so the message follows the header's
    // last blank directly.
    const std::wstring module(90, L'm');
    WriteWide(front_, {.module = module.c_str()}, L"x");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Expand("[ INFO][hh:mm:ss.mmm][{P}][" + std::string(90, 'm') +
                                   "->CompanyBasicConfig]: x",
                               0));
}

// The CR and LF characters at the end of a message are dropped in whatever mixture they come, then
// one CR LF is added. A break inside the text stays, as between d and e, and an empty message
// still makes a line.
TEST_F(FrontLineTest, EveryLineEndsWithExactlyOneCrLf) {
    WriteWide(front_, {}, L"a\r\n");
    WriteWide(front_, {}, L"b\n\n\r\n\r");
    WriteWide(front_, {}, L"c");
    WriteWide(front_, {}, L"d\r\ne");
    WriteWide(front_, {}, L"");
    WriteNarrow(front_, {}, "f\n");
    const std::string header =
        PadHeader(Expand("[ INFO][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ", 0));
    std::string expected;
    for (const char* message : {"a", "b", "c", "d\r\ne", "", "f"})
        expected += header + message + "\r\n";
    // The raw ring is compared, because splitting it into lines first could hide a doubled or a
    // missing line end.
    EXPECT_EQ(kztest::MaskTime(kztest::ReadSharedRing(kztest::kFrontLogger)), expected);
}

// A %c with 0 puts a terminator into the middle of the formatted text. The text has to be taken by
// its length: a search for the terminator would lose the b and the d.
TEST_F(FrontLineTest, ANulCharacterOfAMessageReachesTheRingAsABlank) {
    WriteWide(front_, {}, L"a%cb", 0);
    WriteNarrow(front_, {}, "c%cd", 0);
    const std::string header =
        PadHeader(Expand("[ INFO][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ", 0));
    EXPECT_EQ(kztest::MaskTime(kztest::ReadSharedRing(kztest::kFrontLogger)),
              header + "a b\r\n" + header + "c d\r\n");
}

TEST_F(FrontLineTest, FormatsThatFailBecomeFatalErrorLines) {
    // Not null, yet no readable memory: following the pointer faults inside the formatting, and
    // the fault has to end in a log line instead of ending the process.
    const auto* invalid_wide = reinterpret_cast<const wchar_t*>(16);
    const auto* invalid_narrow = reinterpret_cast<const char*>(16);
    block_->logLevel = 5;
    block_->outputFlag = 1;
    StatementKeyCache known{0};
    struct Case {
        std::function<void()> write;
        const wchar_t* format;
        std::string header;
        std::string message;
    };
    // A statement that fails is logged at FATAL whatever its own level, with its line number kept
    // and its raw format in the message. The key is that of the source and the failed format, so
    // the line still leads back to its statement, and it is shown even where the statement brought
    // no cache.
    const std::vector<Case> cases = {
        {[&] { WriteWide(front_, {.level = 5}, L"%q %d", 1); }, L"%q %d",
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ",
         "LOG error: 22! format: %q %d"},
        {[&] { WriteWide(front_, {.level = 3, .line = 9}, L"name=%s", invalid_wide); }, L"name=%s",
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig@9]: ",
         "LOG error: crash!!! format: name=%s"},
        {[&] { WriteNarrow(front_, {.level = 4}, "%q"); }, L"%q",
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ",
         "LOG error: 22! format: %q"},
        {[&] { WriteNarrow(front_, {.level = 2}, "at %s", invalid_narrow); }, L"at %s",
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ",
         "LOG error: crash!!! format: at %s"},
        // A known key at FATAL keeps the line of the first attempt.
        {[&] { WriteWide(front_, {.level = 1, .cache = &known}, L"%y"); }, L"%y",
         "[FATAL.{K}.0][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ",
         "LOG error: 22! format: %y"},
        // The process goes on, and so does the log.
        {[&] { WriteWide(front_, {}, L"after"); }, nullptr,
         "[ INFO][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ", "after"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        c.write();
        // A narrow format has the same key as its wide text. The last case has a short header
        // without a placeholder for the key, so 0 does there.
        const std::uint32_t key = c.format ? ExpectedKey(L"CompanyBasicConfig", c.format) : 0;
        expected.push_back(PadHeader(Expand(c.header, key)) + c.message);
    }
    EXPECT_EQ(Lines(), expected);
}

TEST_F(FrontLineTest, NarrowTextIsCodePage936) {
    // U+4E2D U+6587 are D6 D0 CE C4.
    WriteNarrow(front_, {}, "\xD6\xD0 %S %s", L"\u6587", "\xCE\xC4");
    // %S stands for text of the other width, narrow in a wide format and wide in a narrow one,
    // while %s follows the width of the format itself.
    WriteWide(front_, {}, L"%S|%s", "\xD6\xD0", L"\u6587");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(kztest::MessageOf(lines[0]), "\xE4\xB8\xAD \xE6\x96\x87 \xE6\x96\x87");
    EXPECT_EQ(kztest::MessageOf(lines[1]), "\xE4\xB8\xAD|\xE6\x96\x87");
}

TEST_F(FrontLineTest, LongMessagesAreCutToTheLineAndItsUtf8Form) {
    const std::string header =
        PadHeader(Expand("[ INFO][hh:mm:ss.mmm][{P}][KzSPA.dll->CompanyBasicConfig]: ", 0));
    // 8190 wide characters with the terminator (U+1F600 takes two of them in UTF-16), and 24574
    // bytes of UTF-8, of which U+1F600 takes four.
    const std::wstring ascii(9000, L'a');
    const std::wstring wide = kztest::Grins(9000);
    // Narrow text is held to the same 8189 characters as wide text.
    const std::string narrow(17000, 'n');
    WriteWide(front_, {}, L"%s", ascii.c_str());
    WriteWide(front_, {}, L"%s", wide.c_str());
    WriteNarrow(front_, {}, "%s", narrow.c_str());
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    std::string cut;
    // The header is ASCII, so its size counts both characters and bytes. With a header of 80, 8109
    // characters and 24494 bytes remain: at two units per character the line is the tighter limit
    // with 4054, at one unit the bytes are, with 6123.
    const std::size_t grins =
        std::min((8189 - header.size()) / kztest::kGrinUnits, (24574 - header.size()) / 4);
    for (std::size_t i = 0; i < grins; ++i)
        cut += "\xF0\x9F\x98\x80";
    const std::string expected[] = {header + std::string(8189 - header.size(), 'a'), header + cut,
                                    header + std::string(8189 - header.size(), 'n')};
    for (std::size_t i = 0; i < 3; ++i) {
        // Compared by length first: a mismatch of the long texts says little.
        EXPECT_EQ(lines[i].size(), expected[i].size()) << i;
        EXPECT_TRUE(lines[i] == expected[i]) << i;
    }
}

// A trigger's block goes to the ring in one append of at most 32 KiB. With a long line of
// four-byte characters and a long command line, the command part gives way, cut at a whole
// character; the line is kept whole.
TEST(TriggerBlockTest, CommandPartGivesWaySoThatTheBlockFitsOneAppend) {
    const std::string grin = "\xF0\x9F\x98\x80";
    const std::wstring command = kztest::Grins(3000);
    // The part's 2047 wide characters, its prefix's 17 among them.
    const std::size_t partGrins = 2030 / kztest::kGrinUnits;
    // With 8186 characters the line takes 32746 bytes and the bare prefix with its CR LF another
    // 19. That makes 32765 of 32768, and the three bytes left cannot hold a character of four. One
    // more character in the line brings the sum to 32769, so the whole part is dropped.
    const struct {
        std::size_t lineChars;
        std::size_t commandChars;  // of the command part after its prefix; npos: no part
    } cases[] = {
        {1, partGrins},
        // 28002 bytes of line, 17 of prefix and 4744 of command, 2 of CR LF
        {7000, std::min<std::size_t>(1186, partGrins)},
        {8186, 0},                  // only the prefix fits
        {8187, std::string::npos},  // not even the prefix: the line alone
        {8189, std::string::npos},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (std::size_t i = 0; i < c.lineChars; ++i)
            expected += grin;
        expected += "\r\n";
        if (c.commandChars != std::string::npos) {
            expected += "[SYSTEM_CRC]CMD: ";
            for (std::size_t i = 0; i < c.commandChars; ++i)
                expected += grin;
            expected += "\r\n";
        }
        const std::string block = TriggerBlock(kztest::Grins(c.lineChars) + L"\r\n", command);
        EXPECT_LE(block.size(), CShareLogFile::kMaxAppendBytes) << c.lineChars;
        EXPECT_EQ(block.size(), expected.size()) << c.lineChars;
        EXPECT_TRUE(block == expected) << c.lineChars;
    }
}

TEST_F(FrontLineTest, NothingIsWrittenBelowTheLevelOrWithoutAFormat) {
    // A smaller number is more urgent, so 3 admits the levels 1 to 3. The levels 0 and -1 also lie
    // below 3 and need a rejection of their own.
    block_->logLevel = 3;
    WriteWide(front_, {.level = 4}, L"too detailed");
    WriteWide(front_, {.level = 0}, L"disabled");
    WriteWide(front_, {.level = -1}, L"negative");
    // One byte short of the full record. Its level of 1 would pass, so the size alone keeps it
    // out.
    KZLOGEX::LogRecord small{KZLOGEX::kLogRecordSize - 1,
                             nullptr,
                             1,
                             0,
                             L"m",
                             L"s",
                             0,
                             nullptr,
                             L"too small",
                             nullptr,
                             nullptr};
    front_.Write(&small);
    front_.Write(nullptr);
    // A null format does not drop the record: this is the test's one line, a header with an empty
    // message.
    WriteWide(front_, {.level = 3}, nullptr);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(kztest::MessageOf(lines[0]), "");
}

TEST(FrontWithoutControlBlock, WritesNothingAndWantsNothing) {
    kztest::TempMachineRoot root;
    // Init is not called, so this front has no logger name. Even a record of level 1 has to vanish
    // quietly.
    CShareLogger front;
    EXPECT_FALSE(front.IsNeedDispose(1));
    StatementKeyCache cache{0};
    KZLOGEX::LogRecord record{
        KZLOGEX::kLogRecordSize, &cache, 1, 0, L"m", L"s", 0, nullptr, L"lost", nullptr, nullptr};
    front.Write(&record);
    EXPECT_TRUE(kztest::ReadSharedRing(kztest::kFrontLogger).empty());
}

TEST(StatementKeyTest, NameAndFormatAsUtf16) {
    const std::wstring long_name(300, L'N');
    const std::wstring long_format(300, L'%');
    struct Case {
        const wchar_t* source;
        const wchar_t* wide;
        const char* narrow;
        std::uint32_t expected;
    };
    // The case of the source name does not matter, and the wide format wins if both are given. A
    // narrow format is converted from code page 936 first, so its key equals that of the wide
    // text. Null counts as empty, and long texts are cut, the name to 255 characters and the
    // format to 256.
    const Case cases[] = {
        {L"KzCommon", L"Load %s", nullptr, ExpectedKey(L"kzcommon", L"Load %s")},
        {L"KzCommon", L"Load %s", "ignored", ExpectedKey(L"KzCommon", L"Load %s")},
        {L"KzCommon", nullptr, "\xD6\xD0%s", ExpectedKey(L"KzCommon", L"\u4e2d%s")},
        {L"KzCommon", nullptr, nullptr, ExpectedKey(L"KzCommon", L"")},
        {nullptr, L"only the format", nullptr, ExpectedKey(L"", L"only the format")},
        {long_name.c_str(), long_format.c_str(), nullptr,
         ExpectedKey(std::wstring(255, L'n'), std::wstring(256, L'%'))},
        {L"U", L"\U0001F600", nullptr, ExpectedKey(L"u", L"\U0001F600")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatementKey(c.source, c.wide, c.narrow), c.expected) << (c.wide ? "w" : "n");
}

}  // namespace
