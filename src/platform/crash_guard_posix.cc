// Guards on POSIX: the fault signals get one handler of this module, installed on first use and
// chained in front of the handlers the process had. A guard is a sigjmp_buf on the guarded
// thread's stack, linked into a list of that thread. The jump buffer does not save the signal
// mask, which keeps entering a guard free of system calls; a handled fault restores the mask of
// the interrupted code instead. SA_NODEFER lets a fault inside a filter reach the outer guard.
//
// The handler finds the thread's list in a process-wide table, not in thread-local storage: a
// module loaded at run time gets its thread storage on a thread's first use of it, through
// malloc, and a host thread that never entered this module may fault inside malloc with the
// allocator's lock held.
#include "platform/crash_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/posix/mapped_views.h"
#include "platform/posix/signal_chain.h"

namespace platform {
namespace {

constexpr std::array<int, 4> kFaultSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Guard {
    sigjmp_buf resume;
    CrashFilter filter;
    void* context;
    Guard* outer;
};

// A thread with a guard in force and its innermost guard. The thread claims an entry when its
// outermost guard starts and frees it when that guard ends. An entry has a cache line of its own,
// so that threads entering and leaving guards do not slow each other down.
struct alignas(64) GuardedThread {
    std::atomic<std::uintptr_t> thread{0};
    // Written by the thread and by its own signal handler only.
    std::atomic<Guard*> innermost{nullptr};
};

// More threads than this inside guarded calls at once wait for an entry to come free.
constexpr std::size_t kGuardedThreads = 256;
constinit std::array<GuardedThread, kGuardedThreads> g_guardedThreads{};

// The calling thread's entry, for RunGuarded only; the handler never reads it.
thread_local GuardedThread* t_guarded = nullptr;

// Reads the thread pointer: no system call, nothing allocated, usable in a signal handler.
std::uintptr_t ThreadKey() {
    return std::bit_cast<std::uintptr_t>(pthread_self());
}

// Where a thread's search of the table starts. Thread pointers lie a stack size apart, so their
// low bits are alike: a multiplicative hash takes the high bits of the product.
std::size_t HomeEntry(std::uintptr_t key) {
    static_assert(kGuardedThreads == 256);
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15u) >> 56);
}

// Claiming and finding search from the same home entry in the same order, so the entry that a
// thread claims is the first one of its key that the search finds. One of its key further on
// was left by an ended thread of the same key whose guarded call a process handler left by a
// jump, and is never found; one on the way is such a leftover, and is taken over.
GuardedThread* FindGuardedThread() {
    const std::uintptr_t self = ThreadKey();
    const std::size_t home = HomeEntry(self);
    for (std::size_t i = 0; i < kGuardedThreads; ++i) {
        GuardedThread& entry = g_guardedThreads[(home + i) % kGuardedThreads];
        if (entry.thread.load(std::memory_order_relaxed) == self)
            return &entry;
    }
    return nullptr;
}

GuardedThread* ClaimGuardedThread() {
    const std::uintptr_t self = ThreadKey();
    const std::size_t home = HomeEntry(self);
    for (;;) {
        for (std::size_t i = 0; i < kGuardedThreads; ++i) {
            GuardedThread& entry = g_guardedThreads[(home + i) % kGuardedThreads];
            std::uintptr_t holder = entry.thread.load(std::memory_order_relaxed);
            if (holder == self) {
                entry.innermost.store(nullptr, std::memory_order_relaxed);
                return &entry;
            }
            if (holder == 0 &&
                entry.thread.compare_exchange_strong(holder, self, std::memory_order_acquire))
                return &entry;
        }
        std::this_thread::yield();
    }
}

struct Installation {
    std::array<struct sigaction, kFaultSignals.size()> previous{};
    std::atomic<bool> installed{false};
    std::mutex lock;

    // This module's handler must not stay installed once the module is gone.
    ~Installation();
};

// Constant-initialised, so that a guard's check for it costs one load.
constinit Installation g_installation;

int SignalSlot(int signal) {
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
        if (kFaultSignals[i] == signal)
            return static_cast<int>(i);
    }
    return -1;
}

// What the process would have done without this module's handler.
void PassOn(int signal, siginfo_t* info, void* ucontext) {
    if (posix::PassOnToPrevious(g_installation.previous[SignalSlot(signal)], signal, info,
                                ucontext))
        g_installation.installed.store(false);
}

void OnFaultSignal(int signal, siginfo_t* info, void* ucontext) {
    // A view whose file was cut short is repaired first: the access then reads zeros and the
    // call notices the vanished view instead of crashing.
    if (signal == SIGBUS && posix::IsSynchronousFault(info) &&
        posix::RepairVanishedView(info->si_addr))
        return;
    // While the fault is decided and passed on, the thread's guard is out of the list: a fault in
    // the filter goes to the next outer guard, and a process handler that jumps out of the chain
    // leaves no dangling guard behind. A handler that returns puts it back, and a fault then
    // raises itself again at its instruction.
    GuardedThread* thread = FindGuardedThread();
    Guard* guard = thread != nullptr ? thread->innermost.load(std::memory_order_relaxed) : nullptr;
    if (guard != nullptr)
        thread->innermost.store(guard->outer, std::memory_order_relaxed);
    if (guard != nullptr && posix::IsSynchronousFault(info) &&
        guard->filter(guard->context) == CrashAction::kHandle) {
        // Resumes with the mask of the interrupted code: a handler reached through another
        // module's chain, or a sanitizer's, may run with more signals blocked.
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ucontext)->uc_sigmask, nullptr);
        siglongjmp(guard->resume, 1);
    }
    PassOn(signal, info, ucontext);
    if (guard != nullptr)
        thread->innermost.store(guard, std::memory_order_relaxed);
}

Installation::~Installation() {
    if (!installed.load())
        return;
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
        struct sigaction current = {};
        if (sigaction(kFaultSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnFaultSignal) {
            sigaction(kFaultSignals[i], &previous[i], nullptr);
        }
    }
}

void Install() {
    Installation& installation = g_installation;
    std::lock_guard<std::mutex> lock(installation.lock);
    if (installation.installed.load())
        return;
    struct sigaction action = {};
    action.sa_sigaction = &OnFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
        struct sigaction previous = {};
        sigaction(kFaultSignals[i], &action, &previous);
        // After a default action was restored, the handler that was there before stays the
        // one to chain to.
        if (!((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == &OnFaultSignal))
            installation.previous[i] = previous;
    }
    installation.installed.store(true, std::memory_order_release);
}

}  // namespace

bool RunGuarded(void (*body)(void*), void* body_context, CrashFilter filter, void* filter_context) {
    if (!g_installation.installed.load(std::memory_order_acquire))
        Install();
    GuardedThread* const outer_entry = t_guarded;
    GuardedThread* const thread = outer_entry != nullptr ? outer_entry : ClaimGuardedThread();
    t_guarded = thread;
    Guard guard;
    guard.filter = filter;
    guard.context = filter_context;
    guard.outer = thread->innermost.load(std::memory_order_relaxed);
    // Leaving the guard, however the body ended: the outer guard is innermost again, and the
    // thread's outermost guard gives its entry back.
    const auto leave = [&] {
        thread->innermost.store(guard.outer, std::memory_order_relaxed);
        if (outer_entry == nullptr) {
            t_guarded = nullptr;
            thread->thread.store(0, std::memory_order_release);
        }
    };
    if (sigsetjmp(guard.resume, 0) != 0) {
        leave();
        return false;
    }
    thread->innermost.store(&guard, std::memory_order_relaxed);
    try {
        body(body_context);
    } catch (abi::__forced_unwind&) {
        // A cancelled thread unwinds through the guard.
        leave();
        throw;
    } catch (...) {
        leave();
        return false;
    }
    leave();
    return true;
}

CrashAction HandleEveryCrash(void*) {
    return CrashAction::kHandle;
}

CrashAction UnhandledCrashFilter(void*) {
    return CrashAction::kPassOn;
}

}  // namespace platform
