#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

std::uint32_t SystemThreadId() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// The ids are read once per thread, and read again in the child of a fork: a child that used
// its parent's would log under the wrong process.
TEST(Process, IdsAreTheCallersOwnAlsoInTheChildOfAFork) {
    EXPECT_EQ(platform::CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(platform::CurrentThreadId(), SystemThreadId());
    std::uint32_t other = 0;
    std::thread([&other] { other = platform::CurrentThreadId(); }).join();
    EXPECT_NE(other, platform::CurrentThreadId());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool own = platform::CurrentProcessId() == static_cast<std::uint32_t>(::getpid()) &&
                         platform::CurrentThreadId() == SystemThreadId();
        ::_exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's ids";
}

}  // namespace
