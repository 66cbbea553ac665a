// A thread builds its records in storage of its own, reused from record to record: the usual
// record allocates nothing once its thread has logged before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "modlog/VtLog.h"
#include "platform/debug_output.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

}  // namespace

// Every heap allocation of this test binary is counted while g_counting is set.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
// Freed by tests/support/MallocDeletes.cc.

namespace {

// Threads that have logged once write records of the usual kinds, durable ones among them, at
// the same time (so that their records are also written together): nothing is allocated.
TEST(SteadyPath, RecordsOfThreadsThatLoggedBeforeAllocateNothing) {
    kztest::UnsetEnv(platform::kDebugOutputVariable);
    kztest::TempMachineRoot root;
    MyLog log;
    const auto record = [&log](int i) {
        log.WriteW(kMyLogTrace, __FILE__, __LINE__, "Case::Steady", L"record %06d, %s and %S", i,
                   L"wide", "narrow");
        if (i % 8 == 0) {
            log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Steady", "record %d of %s, %u %#x", i,
                      "narrow", 7u, 255u);
        }
    };
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 16; ++i)
                record(i);
            ready.fetch_add(1);
            while (!go.load()) {
            }
            for (int i = 0; i < kRecords; ++i)
                record(i);
        });
    }
    while (ready.load() < kThreads) {
    }
    g_counting.store(true);
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    g_counting.store(false);
    EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
