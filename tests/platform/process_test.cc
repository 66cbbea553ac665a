/*
 * Runs a child with awkward arguments and lets it compare the end of its own command line with the
 * expected text. That text travels in an environment variable, which no argument quoting touches,
 * and the child's exit status brings back the verdict.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr const char* kExpectedTailVariable = "KZ_TEST_COMMAND_LINE_TAIL";

KZ_TEST_CHILD(command_line_ends_with) {
    const std::wstring line = platform::ProcessCommandLine();
    const std::wstring tail = platform::Utf8ToWide(std::getenv(kExpectedTailVariable));
    // What precedes the tail, such as the program's path, is not compared. The size test comes
    // first because the subtraction would wrap for a line shorter than the tail.
    return line.size() >= tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0
               ? 0
               : 1;
}

TEST(Process, CommandLineQuotesArgumentsAsWin32Parses) {
    // A backslash is doubled before a closing quote, as after "here", but stays single inside
    // back\slash, which needs no quotes.
    const std::string tail =
        "--kz-child=command_line_ends_with plain \"two words\" \"\" "
        "\"say \\\"hi\\\"\" \"tab\there\\\\\" back\\slash \u00e9";
    ::setenv(kExpectedTailVariable, tail.c_str(), 1);
    EXPECT_EQ(kztest::RunChild("command_line_ends_with", {"plain", "two words", "", "say \"hi\"",
                                                          "tab\there\\", "back\\slash", "\u00e9"}),
              0);
}

}  // namespace
