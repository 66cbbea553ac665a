// Guards on POSIX: the fault signals get one handler of this module, installed on first use and
// chained in front of the handlers the process had. A guard is a sigjmp_buf on the guarded
// thread's stack, linked into a thread-local list. The jump buffer does not save the signal
// mask, which keeps entering a guard free of system calls; a handled fault restores the mask of
// the interrupted code instead. SA_NODEFER lets a fault inside a filter reach the outer guard.
#include "platform/crash_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <mutex>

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

thread_local Guard* t_innermost = nullptr;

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
    Guard* guard = t_innermost;
    if (guard != nullptr)
        t_innermost = guard->outer;
    if (guard != nullptr && posix::IsSynchronousFault(info) &&
        guard->filter(guard->context) == CrashAction::kHandle) {
        // Resumes with the mask of the interrupted code: a handler reached through another
        // module's chain, or a sanitizer's, may run with more signals blocked.
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ucontext)->uc_sigmask, nullptr);
        siglongjmp(guard->resume, 1);
    }
    PassOn(signal, info, ucontext);
    t_innermost = guard;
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
    Guard guard;
    guard.filter = filter;
    guard.context = filter_context;
    guard.outer = t_innermost;
    if (sigsetjmp(guard.resume, 0) != 0) {
        t_innermost = guard.outer;
        return false;
    }
    t_innermost = &guard;
    body(body_context);
    t_innermost = guard.outer;
    return true;
}

CrashAction HandleEveryCrash(void*) {
    return CrashAction::kHandle;
}

CrashAction UnhandledCrashFilter(void*) {
    return CrashAction::kPassOn;
}

}  // namespace platform
