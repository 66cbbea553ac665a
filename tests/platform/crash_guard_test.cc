#include "platform/crash_guard.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "support/TempMachineRoot.h"

namespace {

// Faults of each kind the guards stand for.
volatile int* volatile g_invalidAddress = reinterpret_cast<volatile int*>(16);

void ReadInvalidAddress() {
    std::printf("%d\n", *g_invalidAddress);
}

__attribute__((no_sanitize("undefined"))) void DivideByZero() {
    volatile int dividend = 7;
    volatile int zero = 0;
    std::printf("%d\n", dividend / zero);
}

void IllegalInstruction() {
    __builtin_trap();
}

// A file mapping whose file is shorter than the page that is read.
void ReadBeyondFileEnd() {
    FILE* file = std::tmpfile();
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    std::printf("%d\n", *static_cast<volatile char*>(view));
}

void RunFunction(void* function) {
    (*static_cast<std::function<void()>*>(function))();
}

bool Guarded(std::function<void()> body, platform::CrashFilter filter = &platform::HandleEveryCrash,
             void* context = nullptr) {
    return platform::RunGuarded(&RunFunction, &body, filter, context);
}

// The process's own crash handling: counts what reaches it and resumes at Recover's caller.
struct ProcessHandler {
    static inline volatile sig_atomic_t seen = 0;
    static inline volatile sig_atomic_t lastSignal = 0;
    static inline sigjmp_buf resume;

    static void Install() {
        struct sigaction action = {};
        action.sa_handler = &OnSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            sigaction(signal, &action, nullptr);
    }
    static void OnSignal(int signal) {
        seen = seen + 1;
        lastSignal = signal;
        siglongjmp(resume, 1);
    }
};

// Runs body; true when the process handler took a signal out of it.
bool ReachesProcessHandler(const std::function<void()>& body) {
    if (sigsetjmp(ProcessHandler::resume, 1) != 0)
        return true;
    body();
    return false;
}

// How often a filter was consulted.
int g_consulted = 0;

TEST(CrashGuard, FaultsOfEveryKindFailTheGuardedCallAndTheThreadGoesOn) {
    struct Case {
        const char* name;
        void (*fault)();
    };
    const Case cases[] = {{"access violation", &ReadInvalidAddress},
                          {"arithmetic", &DivideByZero},
                          {"illegal instruction", &IllegalInstruction},
                          {"vanished memory", &ReadBeyondFileEnd}};
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round)
            EXPECT_FALSE(Guarded(c.fault)) << c.name << " " << round;
    }
    int done = 0;
    EXPECT_TRUE(Guarded([&] { done = 1; }));
    EXPECT_EQ(done, 1);
}

TEST(CrashGuard, InnermostGuardDecidesAndAFaultInItsFilterGoesOutward) {
    bool inner_result = true;
    EXPECT_TRUE(Guarded([&] { inner_result = Guarded(&ReadInvalidAddress); }));
    EXPECT_FALSE(inner_result);

    // The outer guard stays in force after an inner one completed.
    EXPECT_FALSE(Guarded([] {
        EXPECT_TRUE(Guarded([] {}));
        ReadInvalidAddress();
    }));

#if !defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer a fault inside a signal handler ends the process.
    const platform::CrashFilter faulting_filter = [](void*) {
        ReadInvalidAddress();
        return platform::CrashAction::kHandle;
    };
    EXPECT_FALSE(Guarded([&] { Guarded(&ReadInvalidAddress, faulting_filter); }));
#endif
}

TEST(CrashGuard, FilterSeesEachFaultAndMayPassItOnToTheProcessHandler) {
    ProcessHandler::Install();
    const platform::CrashFilter pass_on = [](void*) {
        ++g_consulted;
        return platform::CrashAction::kPassOn;
    };
    EXPECT_TRUE(ReachesProcessHandler([&] { Guarded(&ReadInvalidAddress, pass_on); }));
    EXPECT_EQ(ProcessHandler::seen, 1);
    EXPECT_EQ(ProcessHandler::lastSignal, SIGSEGV);
    EXPECT_EQ(g_consulted, 1);

    // The handler jumped out of the guarded call; later guards still work, and a fault outside
    // every guard still reaches the process.
    EXPECT_FALSE(Guarded(&DivideByZero));
    EXPECT_EQ(ProcessHandler::seen, 1);
    EXPECT_TRUE(ReachesProcessHandler(&IllegalInstruction));
    EXPECT_EQ(ProcessHandler::lastSignal, SIGILL);
    EXPECT_EQ(ProcessHandler::seen, 2);

    // The process's handling of unhandled crashes, as a filter, lets the process see the fault.
    EXPECT_TRUE(ReachesProcessHandler(
        [] { Guarded(&ReadInvalidAddress, &platform::UnhandledCrashFilter); }));
    EXPECT_EQ(ProcessHandler::seen, 3);
}

TEST(CrashGuard, SignalsSentToTheProcessAreNotFaultsOfTheGuardedCall) {
    ProcessHandler::Install();
    const platform::CrashFilter counting = [](void*) {
        ++g_consulted;
        return platform::CrashAction::kHandle;
    };
    EXPECT_TRUE(ReachesProcessHandler([&] { Guarded([] { raise(SIGSEGV); }, counting); }));
    EXPECT_EQ(g_consulted, 0);
    EXPECT_EQ(ProcessHandler::seen, 1);
}

TEST(CrashGuard, AnExceptionFailsTheGuardedCallAndLeavesNoGuardBehind) {
    ProcessHandler::Install();
    EXPECT_FALSE(Guarded([] { throw std::bad_alloc(); }));

    // After an inner call ended by an exception, the outer guard decides again.
    bool inner_result = true;
    EXPECT_FALSE(Guarded([&] {
        inner_result = Guarded([] { throw std::runtime_error("inner"); });
        ReadInvalidAddress();
    }));
    EXPECT_FALSE(inner_result);

    // No guard points at the frames the exceptions left: a fault outside every guard reaches
    // the process.
    EXPECT_TRUE(ReachesProcessHandler(&ReadInvalidAddress));
    EXPECT_EQ(ProcessHandler::seen, 1);
}

constexpr int kReturned = 0;

KZ_TEST_CHILD(pass_on_without_process_handler) {
    const platform::CrashFilter pass_on = [](void*) { return platform::CrashAction::kPassOn; };
    Guarded(&ReadInvalidAddress, pass_on);
    return kReturned;
}

TEST(CrashGuard, PassedOnFaultWithoutAProcessHandlerEndsTheProcess) {
    const int code = kztest::RunChild("pass_on_without_process_handler");
    EXPECT_NE(code, kReturned);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer its own report ends the process instead.
    EXPECT_EQ(code, 128 + SIGSEGV);
#endif
}

}  // namespace
