/*
 * Feeds command lines to ParseLogMonOptions and checks both outcomes: filled options, or no
 * options and an error text. Parse puts the program name in front, so the cases list only what a
 * user would type. Limits are tested from both sides where the two tests share an option, such as
 * file size.
 */
#include "LogMonOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logex/ShareLogClient.h"

namespace {

using kzlogmon::LogMonOptions;

std::optional<LogMonOptions> Parse(std::vector<const char*> args, std::string& error) {
    args.insert(args.begin(), "kzlogmon");
    return kzlogmon::ParseLogMonOptions(static_cast<int>(args.size()), args.data(), error);
}

TEST(LogMonOptions, DefaultsAreTheClientsLoggerAndTheRegisteredDirectory) {
    std::string error;
    const auto options = Parse({}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->logger, kShareLoggerName);
    // Options that were not given stay empty, which keeps them apart from a given zero such as log
    // level 0 below.
    EXPECT_FALSE(options->directory);
    EXPECT_FALSE(options->fileSizeKiB);
    EXPECT_FALSE(options->logLevel);

    const auto given = Parse({"--logger", "Global\\Other{1}", "--dir", "/opt/x", "--file-size",
                              "4194303", "--log-level", "0"},
                             error);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->logger, L"Global\\Other{1}");
    EXPECT_EQ(given->directory, L"/opt/x");
    // 4194303 KiB is 4294966272 bytes, the last whole KiB count below 2^32; the refused 4194304 is
    // exactly 2^32 bytes.
    EXPECT_EQ(given->fileSizeKiB, 4194303u);
    EXPECT_EQ(given->logLevel, 0);
    // The unknown option after --help raises no error, so help wins over what follows it.
    const auto help = Parse({"--help", "--bogus"}, error);
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(LogMonOptions, BadCommandLinesAreRefusedWithWhatWasWrong) {
    // One character over the 127 that the error text allows.
    const std::string longName(128, 'n');
    const std::string longDir(260, 'd');
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--dir"}, "missing value of --dir"},
        {{"--logger", ""}, "bad value of --logger: \"\" (expected a name of 1 to 127 characters)"},
        {{"--logger", longName.c_str()}, "bad value of --logger"},
        {{"--dir", longDir.c_str()}, "bad value of --dir"},
        {{"--file-size", "0"}, "bad value of --file-size: \"0\" (expected a number of KiB"},
        {{"--file-size", "4194304"}, "bad value of --file-size"},
        {{"--file-size", "12k"}, "bad value of --file-size"},
        {{"--log-level", "7"}, "bad value of --log-level: \"7\" (expected a level from 0 to 6)"},
        {{"--log-level", "-1"}, "bad value of --log-level"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Parse(c.args, error)) << c.error;
        // Only the start is compared, so a case may leave out the rest of the message.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
}

}  // namespace
