// The shared command-line parser: what it takes, what it refuses and how it says so.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The cases below rely on this shape: level takes a value, quiet takes none, and at most two
// operands are accepted.
const kzcli::Program kProgram{
    "prog", "[options] [A [B]]",
    "",     {{"level", 'l', "N", "the level"}, {"quiet", 'q', "", "less"}},
    0,      2};

kzcli::ParseResult ParseLine(std::vector<std::string> args) {
    // The program name takes the place of argv[0]. It goes in before the pointers are collected,
    // because an insert can move the strings and leave earlier c_str() pointers dangling.
    args.insert(args.begin(), "prog");
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    return kzcli::Parse(kProgram, static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, TakesValuesInEveryFormAndOperandsAnywhere) {
    struct Case {
        std::vector<std::string> args;
        std::string level;
        bool quiet;
        std::vector<std::string> operands;
    };
    // A repeated option keeps its last value, so level 1 then 2 gives 2. After "--" even "--level"
    // is an operand, and so is a lone "-".
    const Case cases[] = {
        {{"--level", "3"}, "3", false, {}},
        {{"--level=4"}, "4", false, {}},
        {{"--level="}, "", false, {}},
        {{"-l", "5", "a"}, "5", false, {"a"}},
        {{"a", "--quiet", "--level", "1", "--level", "2"}, "2", true, {"a"}},
        {{"-q", "--", "--level", "-"}, "", true, {"--level", "-"}},
    };
    for (const Case& c : cases) {
        const kzcli::ParseResult result = ParseLine(c.args);
        ASSERT_FALSE(result.exitCode) << c.args.front();
        EXPECT_EQ(result.line.Value("level").value_or(""), c.level) << c.args.front();
        EXPECT_EQ(result.line.Has("quiet"), c.quiet) << c.args.front();
        EXPECT_EQ(result.line.Operands(), c.operands) << c.args.front();
    }
}

TEST(CommandLine, RefusesWhatItCannotReadWithExitCodeTwo) {
    // In order: a value missing from the long and the short form, a value given to a flag, a
    // shortened name, two short letters run together, and a third operand where two are the limit.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--level"}, {"-l"}, {"--quiet=1"}, {"--lev", "1"}, {"-lq"}, {"a", "b", "c"}}) {
        // Capture starts before the parse, which writes the message, and is ended in each round so
        // that the next one can start its own.
        testing::internal::CaptureStderr();
        const kzcli::ParseResult result = ParseLine(args);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.exitCode, kzcli::kExitUsage) << args.front();
        EXPECT_TRUE(errors.starts_with("prog: ")) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST(CommandLine, DecimalsInRangeOnly) {
    EXPECT_EQ(kzcli::ParseDecimal("0", 0, 9), 0u);
    EXPECT_EQ(kzcli::ParseDecimal("4294967295", 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    // 4294967296 is one past the maximum; 18446744073709551616 is 2^64, which would wrap to 0 in a
    // 64-bit sum and look in range.
    for (const char* bad : {"", "-1", "+1", "1x", " 1", "4294967296", "18446744073709551616"})
        EXPECT_EQ(kzcli::ParseDecimal(bad, 0, 0xFFFFFFFFu), std::nullopt) << bad;
    EXPECT_EQ(kzcli::ParseDecimal("1", 2, 9), std::nullopt);
    // A digit above a small maximum, alone or after others.
    for (const char* above : {"7", "9", "10", "69"})
        EXPECT_EQ(kzcli::ParseDecimal(above, 0, 6), std::nullopt) << above;
    // The maximum itself is accepted.
    EXPECT_EQ(kzcli::ParseDecimal("6", 0, 6), 6u);
}

}  // namespace
