/*
 * Starts this executable as a child program with its output in one file, and covers stopping it,
 * waiting for it and dropping it unwaited. The children print "ready", and the tests wait for that
 * line before they go on, since a stop request that came before the stoppable child had its
 * watcher would simply end it. Wait gives the child's exit code, or nullopt when a signal ended
 * it.
 */
#include "platform/child_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/error.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr int kStoppedCode = 7;

// Says it is ready, then waits for the stop request and answers it with kStoppedCode.
KZ_TEST_CHILD(stoppable) {
    // The watcher's callback sets this while the loop below polls it, hence the atomic.
    std::atomic<bool> stop{false};
    platform::StopRequestWatcher watcher([&] { stop.store(true); });
    std::printf("ready\n");
    // Output to a file is fully buffered; without the flush "ready" would not arrive until the
    // child exits, and WaitReady would run out.
    std::fflush(stdout);
    while (!stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("stopped\n");
    return kStoppedCode;
}

// Has no watcher of its own: the stop request ends it.
KZ_TEST_CHILD(sleeper) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}

class ChildProgramTest : public testing::Test {
  protected:
    platform::ChildProgram StartSelf(const char* child) {
        return platform::ChildProgram::Start(
            platform::Utf8ToWide(kztest::SelfExecutable().string()),
            {platform::Utf8ToWide(std::string("--kz-child=") + child)},
            platform::Utf8ToWide(output_.string()));
    }
    bool WaitReady() {
        return kztest::WaitForLine(
            output_, [](const std::string& line) { return line == "ready"; },
            std::chrono::seconds(30));
    }

    kztest::TempMachineRoot root_;
    std::filesystem::path output_ = root_ / "output.txt";
};

TEST_F(ChildProgramTest, StopRequestReachesTheChildsWatcherAndItsExitCodeComesBack) {
    platform::ChildProgram child = StartSelf("stoppable");
    ASSERT_TRUE(child.IsStarted());
    ASSERT_TRUE(WaitReady());
    EXPECT_TRUE(child.RequestStop());
    EXPECT_EQ(child.Wait(), kStoppedCode);
    // Wait also ends the started state, which is why the last RequestStop finds no child to ask.
    EXPECT_FALSE(child.IsStarted());
    EXPECT_EQ(kztest::ReadLines(output_), (std::vector<std::string>{"ready", "stopped"}));
    EXPECT_FALSE(child.RequestStop());
}

// This program's own watcher blocks the stop requests; its children must not inherit that.
TEST_F(ChildProgramTest, ChildOfAWatchingProgramIsEndedByTheStopRequest) {
    platform::StopRequestWatcher watcher([] {});
    platform::ChildProgram child = StartSelf("sleeper");
    ASSERT_TRUE(WaitReady());
    EXPECT_TRUE(child.RequestStop());
    EXPECT_EQ(child.Wait(), std::nullopt);
}

TEST_F(ChildProgramTest, AbandonedChildIsEndedAndAMissingProgramIsNotStarted) {
    std::uint32_t id = 0;
    {
        // The scope ends without a Wait, so the destructor has to end the sleeper and collect it.
        platform::ChildProgram child = StartSelf("sleeper");
        ASSERT_TRUE(WaitReady());
        id = child.ProcessId();
    }
    // Signal 0 delivers nothing and just looks the process up. It would succeed for a zombie too,
    // so a failure shows that the child was reaped.
    EXPECT_NE(kill(static_cast<pid_t>(id), 0), 0) << "neither running nor a zombie";

    platform::ChildProgram missing =
        platform::ChildProgram::Start(platform::Utf8ToWide((root_ / "none").string()), {});
    EXPECT_FALSE(missing.IsStarted());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

}  // namespace
