#include "platform/debug_output.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/error.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DebugOutput, SilentUntilAFileIsNamedThenAppendsUtf8Lines) {
    kztest::TempMachineRoot root;
    const std::filesystem::path file = root / "debug.txt";
    kztest::UnsetEnv(platform::kDebugOutputVariable);
    platform::OutputDebugText(L"unheard");
    kztest::SetEnv(platform::kDebugOutputVariable, file.string());
    platform::OutputDebugText(L"one");
    platform::OutputDebugText(L"zwei \u00fc\nzeilen");
    kztest::UnsetEnv(platform::kDebugOutputVariable);
    platform::OutputDebugText(L"unheard again");
    EXPECT_EQ(ReadFile(file), "one\nzwei \xC3\xBC\nzeilen\n");
}

// A line is written between a failure and the caller's look at its code (a log of the failure).
TEST(DebugOutput, ALineLeavesTheLastErrorAsItWas) {
    kztest::TempMachineRoot root;
    kztest::SetEnv(platform::kDebugOutputVariable, (root / "missing" / "debug.txt").string());
    platform::SetLastError(platform::kErrorAccessDenied, "open", L"x");
    platform::OutputDebugText(L"to a file that cannot be made");
    kztest::UnsetEnv(platform::kDebugOutputVariable);
    platform::OutputDebugText(L"to the debugger alone");
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(platform::GetLastErrorContext().path, L"x");
}

#ifndef _WIN32
// Signals and FIFOs are POSIX's: a Windows write is not interrupted.

void IgnoreSignal(int) {}

// A signal that interrupts a write into a full pipe must not cost the line.
TEST(DebugOutput, InterruptedWriteLosesNothing) {
    kztest::TempMachineRoot root;
    const std::filesystem::path fifo = root / "debug.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    std::size_t filled = 0;
    for (char block[4096] = {};;) {
        const ssize_t n = ::write(filler, block, sizeof block);
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }

    struct sigaction interrupt = {};
    interrupt.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked write returns EINTR
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
    kztest::SetEnv(platform::kDebugOutputVariable, fifo.string());
    std::thread writer([] { platform::OutputDebugText(L"after the signal"); });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(writer.native_handle(), SIGUSR1);
    }

    // The filler stays open, so the pipe never reports its end; a lost line shows as a wait
    // that runs out.
    const std::string line = "after the signal\n";
    std::string received;
    char buffer[65536];
    while (received.size() < filled + line.size()) {
        pollfd entry = {reader, POLLIN, 0};
        if (::poll(&entry, 1, 30000) <= 0)
            break;
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(filler);
    ::close(reader);
    kztest::UnsetEnv(platform::kDebugOutputVariable);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_GE(received.size(), filled);
    EXPECT_EQ(received.substr(filled), line);
}
#endif

}  // namespace
