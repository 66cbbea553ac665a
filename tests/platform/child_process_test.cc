/*
 * Starts this same test executable again as a child, with "--kz-child=" and a name in front of its
 * arguments, so that the KZ_TEST_CHILD body of that name runs in it. The fixture sends the child's
 * stdout and stderr to two files below a temporary root. The tests read those files after Wait has
 * returned, because before that the child may still be writing. Wait also gives the exit code, or
 * 128 plus the signal number for a child that a signal ended.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/stop_request.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

KZ_TEST_CHILD(print_and_exit) {
    std::printf("out %s\n", argc > 0 ? argv[0] : "");
    std::fprintf(stderr, "err\n");
    return 3;
}

KZ_TEST_CHILD(sleep_long) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ChildProcessTest : public ::testing::Test {
  protected:
    std::unique_ptr<platform::ChildProcess> Start(const std::string& child,
                                                  std::vector<std::wstring> arguments = {}) {
        // The child body sees what follows this selector, so its argv[0] is the first of the
        // caller's arguments ("é" in the first test).
        arguments.insert(arguments.begin(), platform::Utf8ToWide("--kz-child=" + child));
        return platform::ChildProcess::Start(
            platform::Utf8ToWide(kztest::SelfExecutable().string()), arguments,
            platform::Utf8ToWide(output_.string()), platform::Utf8ToWide(errors_.string()));
    }

    kztest::TempMachineRoot root_;
    // Both paths are built from root_, which therefore has to be declared before them.
    fs::path output_ = root_ / "out.txt";
    fs::path errors_ = root_ / "err.txt";
};

TEST_F(ChildProcessTest, OutputsGoToOwnerOnlyFilesAndTheExitCodeComesBack) {
    // If the file were not truncated, the tail of this longer text would still follow "out é\n".
    std::ofstream(output_) << "earlier contents, longer than the new ones";
    auto child = Start("print_and_exit", {L"é"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 3);
    EXPECT_EQ(child->Wait(), -1) << "waited for already";
    EXPECT_EQ(Contents(output_), "out é\n");
    EXPECT_EQ(Contents(errors_), "err\n");
    struct stat st {};
    ASSERT_EQ(stat(errors_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChildProcessTest, AStopRequestEndsTheChild) {
    auto child = Start("sleep_long");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->RequestStop());
    EXPECT_EQ(child->Wait(), 128 + SIGTERM);
    // The child has been waited for, so its process id may already belong to another process and
    // must not be signalled.
    EXPECT_FALSE(child->RequestStop());
}

// This program's own watcher blocks the stop requests; its children must not inherit that.
TEST_F(ChildProcessTest, AChildOfAWatchingProgramIsEndedByTheStopRequest) {
    platform::StopRequestWatcher watcher([] {});
    auto child = Start("sleep_long");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->RequestStop());
    EXPECT_EQ(child->Wait(), 128 + SIGTERM);
}

TEST_F(ChildProcessTest, ALinkAtAnOutputFileIsNotFollowed) {
    const fs::path target = root_ / "target.txt";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, errors_);
    EXPECT_EQ(Start("print_and_exit"), nullptr);
    EXPECT_EQ(Contents(target), "kept");
}

}  // namespace
