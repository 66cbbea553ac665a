#include "platform/stop_request.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/TempMachineRoot.h"

namespace {

#if defined(_WIN32)
// Console control events. The child takes a console of its own first, so that the event reaches
// nobody else (the test, the program that runs the tests). Wine 8 generates Ctrl+C only; the
// handler takes Ctrl+Break the same way.
const int kRequests[] = {CTRL_C_EVENT};
void SendStopRequest(int event) {
    ::FreeConsole();
    if (::AllocConsole())
        ::GenerateConsoleCtrlEvent(static_cast<DWORD>(event), 0);
}
#else
const int kRequests[] = {SIGINT, SIGTERM};
void SendStopRequest(int signal) {
    kill(getpid(), signal);
}
#endif

// Sends the process the stop request argv[0] (none when absent) while a watcher exists, and with
// argv[1] "again" once more after the watcher is gone: 0 when the watcher's function ran once for
// a request and not otherwise, and the process outlived both requests.
KZ_TEST_CHILD(watch_stop_request) {
    std::atomic<int> calls{0};
    {
        platform::StopRequestWatcher watcher([&] { calls.fetch_add(1); });
        if (!watcher.IsWatching())
            return 3;
        if (argc > 0) {
            SendStopRequest(std::atoi(argv[0]));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (argc > 1 && std::string(argv[1]) == "again") {
        SendStopRequest(std::atoi(argv[0]));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return calls.load() == (argc > 0 ? 1 : 0) ? 0 : 1;
}

TEST(StopRequestWatcher, TakesInterruptAndTerminationInsteadOfTheProcessEnding) {
    for (int request : kRequests)
        EXPECT_EQ(kztest::RunChild("watch_stop_request", {std::to_string(request)}), 0) << request;
}

// A request during the program's own shutdown, once the watcher is gone, does not end it half-way.
TEST(StopRequestWatcher, ARequestAfterTheWatcherIsGoneDoesNotEndTheProgram) {
    EXPECT_EQ(kztest::RunChild("watch_stop_request", {std::to_string(kRequests[0]), "again"}), 0);
}

TEST(StopRequestWatcher, GoesWithoutARequestAndWithoutCallingIt) {
    EXPECT_EQ(kztest::RunChild("watch_stop_request"), 0);
}

}  // namespace
