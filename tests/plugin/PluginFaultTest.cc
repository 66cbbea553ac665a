// The plug-in loaded into a host that fails: faults of the host's own threads end the host as
// they would without the plug-in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "PluginTestSupport.h"
#include "platform/text.h"

namespace {

using kztest::PluginTest;

constexpr std::int32_t kSpaPolicy = 151;
// A child that ends by returning instead of by its fault.
constexpr int kChildReturned = 3;
constexpr int kGuardNotInstalled = 4;
constexpr int kPluginNotLoaded = 5;
// A child still alive after this long has hung; its alarm ends it.
constexpr unsigned kChildTimeoutSeconds = 30;

// Blocks of one small size, so that freed ones go to the thread cache and then to a fast bin.
constexpr std::size_t kBlockBytes = 40;
constexpr int kThreadCacheBlocks = 7;
void* (*volatile g_allocate)(std::size_t) = &std::malloc;
void (*volatile g_release)(void*) = &std::free;

// Frees blocks until the fast bin holds two, points the first one's link at an unmapped
// address and allocates until the allocator follows it: a fault inside malloc, with the
// arena's lock held. Run on a thread of its own, so that the allocator locks its arena and the
// thread has touched nothing of the plug-in.
void* CorruptFastBinAndAllocate(void*) {
    void* blocks[kThreadCacheBlocks + 2];
    for (void*& block : blocks)
        block = g_allocate(kBlockBytes);
    for (void* block : blocks)
        g_release(block);
    // The link is stored mangled with its own address.
    auto* link = static_cast<std::uintptr_t*>(blocks[kThreadCacheBlocks + 1]);
    constexpr std::uintptr_t kUnmappedChunk = 0x10;
    *link = (reinterpret_cast<std::uintptr_t>(link) >> 12) ^ kUnmappedChunk;
    for (int i = 0; i <= kThreadCacheBlocks; ++i)
        g_allocate(kBlockBytes);
    return nullptr;
}

int FaultInsideMallocOnAHostThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CorruptFastBinAndAllocate, nullptr) != 0)
        return kChildReturned;
    pthread_join(thread, nullptr);
    return kChildReturned;
}

KZ_TEST_CHILD(malloc_fault_without_plugin) {
    alarm(kChildTimeoutSeconds);
    return FaultInsideMallocOnAHostThread();
}

KZ_TEST_CHILD(malloc_fault_with_plugin) {
    alarm(kChildTimeoutSeconds);
    kzhost::PluginHost host;
    if (host.LoadPlugin(platform::Utf8ToWide(KZ_SPA_MODULE)) != S_OK)
        return kPluginNotLoaded;
    // A policy makes the plug-in's configuration code log, which installs its crash guard.
    const char policy[] = "{}";
    host.DeliverPolicy(kSpaPolicy, policy, static_cast<std::int32_t>(std::strlen(policy)));
    struct sigaction current = {};
    sigaction(SIGSEGV, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) == 0)
        return kGuardNotInstalled;
    return FaultInsideMallocOnAHostThread();
}

TEST_F(PluginTest, AHostThreadFaultingInsideMallocEndsAsWithoutThePlugin) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator has no fast bins to corrupt";
#else
    const int without = kztest::RunChild("malloc_fault_without_plugin");
    EXPECT_EQ(without, 128 + SIGSEGV);
    EXPECT_EQ(kztest::RunChild("malloc_fault_with_plugin"), without)
        << "128 + " << SIGALRM << " means the fault hung until the child's alarm";
#endif
}

}  // namespace
