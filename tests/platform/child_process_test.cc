#include "platform/child_process.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Ctrl+Break's default action ends a console program with this code.
constexpr int kEndedByStopRequest = static_cast<int>(STATUS_CONTROL_C_EXIT);
#else
constexpr int kEndedByStopRequest = 128 + SIGTERM;
#endif

KZ_TEST_CHILD(print_and_exit) {
    std::printf("out %s\n", argc > 0 ? argv[0] : "");
    std::fprintf(stderr, "err\n");
    return 3;
}

// Writes each argument on a line of its own.
KZ_TEST_CHILD(print_arguments) {
    for (int i = 0; i < argc; ++i)
        std::printf("[%s]\n", argv[i]);
    return 0;
}

// Ends with its own code once a stop request reaches its watcher.
constexpr int kStoppedByItsWatcher = 5;
KZ_TEST_CHILD(watch_and_sleep) {
    std::atomic<bool> stopped{false};
    platform::StopRequestWatcher watcher([&] { stopped.store(true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!stopped.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return stopped.load() ? kStoppedByItsWatcher : 0;
}

KZ_TEST_CHILD(sleep_long) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}

// Writes its process id into the file named by its argument, then sleeps.
KZ_TEST_CHILD(sleep_after_pid) {
    if (argc < 1)
        return 2;
    { std::ofstream(std::string(argv[0]) + ".part") << platform::CurrentProcessId(); }
    fs::rename(std::string(argv[0]) + ".part", argv[0]);
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}

// Starts sleep_after_pid as its own child, and once that runs is killed without a chance to
// stop it.
KZ_TEST_CHILD(killed_parent) {
    if (argc < 2)
        return 2;
    const fs::path pidFile = argv[0];
    auto child = platform::ChildProcess::Start(
        platform::Utf8ToWide(kztest::SelfExecutable().string()),
        {L"--kz-child=sleep_after_pid", platform::Utf8ToWide(pidFile.string())},
        platform::Utf8ToWide(argv[1]), platform::Utf8ToWide(std::string(argv[1]) + ".err"));
    if (child == nullptr)
        return 3;
    while (!fs::exists(pidFile))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
#if defined(_WIN32)
    ::TerminateProcess(::GetCurrentProcess(), kztest::kKilledExitCode);
#else
    ::raise(SIGKILL);
#endif
    return 4;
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
    std::ofstream(output_) << "earlier contents, longer than the new ones";
    auto child = Start("print_and_exit", {L"é"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 3);
    EXPECT_EQ(child->Wait(), -1) << "waited for already";
#if defined(_WIN32)
    // The C runtime's text mode ends lines with CR LF; narrow arguments arrive in the ANSI code
    // page.
    EXPECT_EQ(Contents(output_), "out " + platform::WideToAnsi(L"é") + "\r\n");
    EXPECT_EQ(Contents(errors_), "err\r\n");
#else
    EXPECT_EQ(Contents(output_), "out é\n");
    EXPECT_EQ(Contents(errors_), "err\n");
    struct stat st {};
    ASSERT_EQ(stat(errors_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(ChildProcessTest, TheChildReceivesEachArgumentAsItWasGiven) {
    const std::vector<std::wstring> arguments = {
        L"plain",  L"two words",          L"",     L"tab\there",      L"\"quoted\"", L"back\\slash",
        L"ends\\", L"ends with space\\ ", L"\\\"", L"\\\\\"both\\\\", L"é"};
    auto child = Start("print_arguments", arguments);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 0);
    std::string expected;
    for (const std::wstring& argument : arguments)
        expected += "[" + platform::WideToAnsi(argument) + "]\n";
    std::string seen = Contents(output_);
    for (std::size_t cr; (cr = seen.find('\r')) != std::string::npos;)
        seen.erase(cr, 1);
    EXPECT_EQ(seen, expected);
}

TEST_F(ChildProcessTest, AStopRequestReachesAChildThatWatchesForIt) {
    auto child = Start("watch_and_sleep");
    ASSERT_NE(child, nullptr);
    // The child's watcher is made after it starts: until then the request would end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(child->RequestStop());
    EXPECT_EQ(child->Wait(), kStoppedByItsWatcher);
}

// Under wine 8 the console generates Ctrl+C only, which a child in a process group of its own
// ignores unless it watches for stop requests: these two need Ctrl+Break's default action.
#if !defined(_WIN32)
TEST_F(ChildProcessTest, AStopRequestEndsTheChild) {
    auto child = Start("sleep_long");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->RequestStop());
    EXPECT_EQ(child->Wait(), kEndedByStopRequest);
    EXPECT_FALSE(child->RequestStop());
}

// This program's own watcher blocks the stop requests; its children must not inherit that.
TEST_F(ChildProcessTest, AChildOfAWatchingProgramIsEndedByTheStopRequest) {
    platform::StopRequestWatcher watcher([] {});
    auto child = Start("sleep_long");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->RequestStop());
    EXPECT_EQ(child->Wait(), kEndedByStopRequest);
}
#endif

// A parent killed outright cannot stop its children; they must not run on without it.
#if defined(_WIN32)
TEST_F(ChildProcessTest, AChildOfAKilledParentEndsWithIt) {
    const fs::path pidFile = root_ / "grandchild.pid";
    const int parent = kztest::StartChild("killed_parent", {pidFile.string(), output_.string()});
    ASSERT_GT(parent, 0);
    ASSERT_EQ(kztest::WaitChild(parent), kztest::kKilledExitCode);
    const DWORD orphan = static_cast<DWORD>(std::stoul(Contents(pidFile)));
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, orphan);
    if (process == nullptr)
        return;  // gone already
    // Generous: only a child left running reaches the limit.
    const bool ended = ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    if (!ended)
        ::TerminateProcess(process, 1);
    ::CloseHandle(process);
    EXPECT_TRUE(ended) << "the child of the killed parent kept running";
}
#else
TEST_F(ChildProcessTest, AChildOfAKilledParentReceivesTheStopRequest) {
    // The orphaned child becomes this process's own, so that its end can be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path pidFile = root_ / "grandchild.pid";
    const int parent = kztest::StartChild("killed_parent", {pidFile.string(), output_.string()});
    ASSERT_GT(parent, 0);
    ASSERT_EQ(kztest::WaitChild(parent), 128 + SIGKILL);
    const pid_t orphan = std::stoi(Contents(pidFile));
    int status = 0;
    pid_t reaped = 0;
    // Generous: only a child left running reaches the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((reaped = ::waitpid(orphan, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reaped != orphan) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, &status, 0);
        FAIL() << "the child of the killed parent kept running";
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
#endif

// The C++ library of this compiler cannot make links on Windows; the file tests show that an open
// of a regular file only, as here, refuses a link.
#if !defined(_WIN32)
TEST_F(ChildProcessTest, ALinkAtAnOutputFileIsNotFollowed) {
    const fs::path target = root_ / "target.txt";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, errors_);
    EXPECT_EQ(Start("print_and_exit"), nullptr);
    EXPECT_EQ(Contents(target), "kept");
}
#endif

}  // namespace
