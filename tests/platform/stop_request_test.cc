#include "platform/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/TempMachineRoot.h"

namespace {

// Sends the process the signal argv[0] (none when absent) while a watcher exists: 0 when the
// watcher's function ran for a signal and not otherwise, and the process outlived both.
KZ_TEST_CHILD(watch_stop_request) {
    std::atomic<int> calls{0};
    {
        platform::StopRequestWatcher watcher([&] { calls.fetch_add(1); });
        if (!watcher.IsWatching())
            return 3;
        if (argc > 0) {
            kill(getpid(), std::atoi(argv[0]));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return calls.load() == (argc > 0 ? 1 : 0) ? 0 : 1;
}

TEST(StopRequestWatcher, TakesInterruptAndTerminationInsteadOfTheProcessEnding) {
    for (int signal : {SIGINT, SIGTERM})
        EXPECT_EQ(kztest::RunChild("watch_stop_request", {std::to_string(signal)}), 0) << signal;
}

TEST(StopRequestWatcher, GoesWithoutARequestAndWithoutCallingIt) {
    EXPECT_EQ(kztest::RunChild("watch_stop_request"), 0);
}

}  // namespace
