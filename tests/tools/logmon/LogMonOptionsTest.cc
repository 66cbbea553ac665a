/*
 * Checks how kzlogmon's arguments become LogMonOptions, in two stages: kzcli::Parse splits them by
 * kCommandLine, then ReadLogMonOptions turns the values into options or fills a Refusal. Parse
 * below runs both stages and hands back the options with the refusal's text. An exit code from the
 * first stage fails the test, so the bad values here have to get through it and be refused by the
 * second.
 */
#include "LogMonOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "logex/ShareLogClient.h"

namespace {

using kzlogmon::LogMonOptions;

// The options of a command line that the parser accepts; error holds "<what>: <why>" of a
// refused value.
std::optional<LogMonOptions> Parse(std::vector<const char*> args, std::string& error) {
    // args is a copy, so the program name put in front, as in main's argv, leaves the caller's
    // list alone.
    args.insert(args.begin(), "kzlogmon");
    const kzcli::ParseResult parsed =
        kzcli::Parse(kzlogmon::kCommandLine, static_cast<int>(args.size()), args.data());
    EXPECT_FALSE(parsed.exitCode);
    kzcli::Refusal refusal;
    std::optional<LogMonOptions> options = kzlogmon::ReadLogMonOptions(parsed.line, refusal);
    error = refusal.what + ": " + refusal.why;
    return options;
}

TEST(LogMonOptions, DefaultsAreTheClientsLoggerAndTheRegisteredDirectory) {
    std::string error;
    const auto options = Parse({}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->logger, kShareLoggerName);
    EXPECT_FALSE(options->directory);
    EXPECT_FALSE(options->fileSizeKiB);
    EXPECT_FALSE(options->logLevel);

    // 4194303 is the largest size taken: times 1024 it is 4294966272 bytes, while 4194304 KiB
    // would be exactly 2^32.
    const auto given = Parse({"--logger", "Global\\Other{1}", "--dir", "/opt/x", "--file-size",
                              "4194303", "--log-level", "0"},
                             error);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->logger, L"Global\\Other{1}");
    EXPECT_EQ(given->directory, L"/opt/x");
    EXPECT_EQ(given->fileSizeKiB, 4194303u);
    // A given 0 differs from no level at all: an empty optional would not equal 0.
    EXPECT_EQ(given->logLevel, 0);
    const auto joined = Parse({"--log-level=6", "--file-size=1"}, error);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->logLevel, 6);
    EXPECT_EQ(joined->fileSizeKiB, 1u);
}

TEST(LogMonOptions, BadCommandLinesAreRefusedWithWhatWasWrong) {
    // One character over the 127 that the refusal text allows.
    const std::string longName(128, 'n');
    const std::string longDir(260, 'd');
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"--logger", ""}, "--logger : expected a name of 1 to 127 characters"},
        {{"--logger", longName.c_str()}, "--logger n"},
        {{"--dir", longDir.c_str()}, "--dir d"},
        {{"--file-size", "0"}, "--file-size 0: expected a number of KiB from 1 to 4194303"},
        {{"--file-size", "4194304"}, "--file-size 4194304: expected"},
        {{"--file-size", "12k"}, "--file-size 12k: expected"},
        {{"--log-level", "7"}, "--log-level 7: expected a level from 0 to 6"},
        {{"--log-level=9"}, "--log-level 9: expected a level from 0 to 6"},
        {{"--log-level", "-1"}, "--log-level -1: expected"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Parse(c.args, error)) << c.error;
        // Comparing the start is enough, so the cases with long values need not spell them out.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
}

}  // namespace
