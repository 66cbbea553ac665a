/*
 * Compares what the platform layer says of processes with what the system or a known argument list
 * says. Two cases need a second process, and its exit status carries the verdict back: 0 for a
 * match, 1 otherwise. The command-line case hands its child the expected text through an
 * environment variable, which has to be set before the child starts.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/module.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kExpectedTailVariable = "KZ_TEST_COMMAND_LINE_TAIL";

KZ_TEST_CHILD(command_line_ends_with) {
    const std::wstring line = platform::ProcessCommandLine();
#if defined(_WIN32)
    // The narrow environment is in the ANSI code page there, which need not hold every character.
    const std::wstring tail = ::_wgetenv(platform::Utf8ToWide(kExpectedTailVariable).c_str());
#else
    const std::wstring tail = platform::Utf8ToWide(std::getenv(kExpectedTailVariable));
#endif
    // Only the end is compared, as the line starts with the program's own path. The size check
    // comes first because the subtraction would wrap around if the line were shorter than the
    // tail.
    return line.size() >= tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0
               ? 0
               : 1;
}

TEST(Process, CommandLineQuotesArgumentsAsWin32Parses) {
    // A quote inside an argument becomes \" and the backslash before a closing quote is doubled,
    // or it would escape that quote. The one in back\slash stays single, as no quote follows it.
    // The empty argument needs its "" to be seen at all.
    const std::string tail =
        "--kz-child=command_line_ends_with plain \"two words\" \"\" "
        "\"say \\\"hi\\\"\" \"tab\there\\\\\" back\\slash \u00e9";
    kztest::SetEnv(kExpectedTailVariable, tail);
    EXPECT_EQ(kztest::RunChild("command_line_ends_with", {"plain", "two words", "", "say \"hi\"",
                                                          "tab\there\\", "back\\slash", "\u00e9"}),
              0);
}

std::uint32_t SystemProcessId() {
#if defined(_WIN32)
    return ::GetCurrentProcessId();
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

std::uint32_t SystemThreadId() {
#if defined(_WIN32)
    return ::GetCurrentThreadId();
#else
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#endif
}

// The ids are read once per thread, and read again in the child of a fork: a child that used
// its parent's would log under the wrong process.
TEST(Process, IdsAreTheCallersOwnAlsoInTheChildOfAFork) {
    EXPECT_EQ(platform::CurrentProcessId(), SystemProcessId());
    EXPECT_EQ(platform::CurrentThreadId(), SystemThreadId());
    std::uint32_t other = 0;
    std::uint32_t otherSystem = 0;
    std::thread([&] {
        other = platform::CurrentThreadId();
        otherSystem = SystemThreadId();
    }).join();
    // The join comes before these reads, so both values are written by now.
    EXPECT_NE(other, platform::CurrentThreadId());
    EXPECT_EQ(other, otherSystem);

#if !defined(_WIN32)  // Windows has no fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit status, since a failed expectation would be recorded only in its
    // own copy of memory. It leaves through _exit so that it neither runs the remaining tests nor
    // flushes output buffers copied from the parent.
    if (child == 0) {
        const bool own = platform::CurrentProcessId() == static_cast<std::uint32_t>(::getpid()) &&
                         platform::CurrentThreadId() == SystemThreadId();
        ::_exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's ids";
#endif
}

TEST(Process, ListsItselfWithinTheBoundAndNamesItsOwnImage) {
    const auto ids = platform::ListProcessIds(1u << 20);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
    EXPECT_NE(std::find(ids->begin(), ids->end(), platform::CurrentProcessId()), ids->end());
    EXPECT_EQ(std::count(ids->begin(), ids->end(), 0u), 0);
    // The bound cuts the list rather than failing the call: 0 gives an empty list, 1 a single id.
    for (std::size_t bound : {std::size_t{0}, std::size_t{1}}) {
        const auto cut = platform::ListProcessIds(bound);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->size(), bound);
    }

    EXPECT_EQ(platform::ProcessImagePath(platform::CurrentProcessId()),
              platform::HostExecutablePath());
    // No system gives out that id.
    EXPECT_FALSE(platform::ProcessImagePath(0xFFFFFFF0u));
}

}  // namespace
