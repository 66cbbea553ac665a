#include "platform/crash_guard.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <float.h>
#include <windows.h>
#else
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

__attribute__((no_sanitize("undefined"))) void DivideOverflow() {
    volatile int dividend = INT_MIN;
    volatile int minus_one = -1;
    std::printf("%d\n", dividend / minus_one);
}

void IllegalInstruction() {
    __builtin_trap();
}

void PrivilegedInstruction() {
    asm volatile("hlt");
}

// Leaves three operands on the x87 register stack and faults loading a fourth.
void FaultWithOperandsOnTheFloatStack() {
    asm volatile("fld1\n\tfld1\n\tfld1\n\tfldl %0"
                 :
                 : "m"(*reinterpret_cast<volatile const double*>(g_invalidAddress))
                 : "memory");
}

#if defined(_WIN32)
// A division by zero with the x87 exception unmasked; the fault comes at the next x87 instruction.
void FloatDivideByZero() {
    _controlfp(_controlfp(0, 0) & ~_EM_ZERODIVIDE, _MCW_EM);
    volatile double one = 1;
    volatile double zero = 0;
    volatile double result = one / zero;
    std::printf("%f\n", result);
}

// The head of the thread's exception chain, which no guard may leave pointing at its own frames.
void* ChainHead() {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}
#else
// A file mapping whose file is shorter than the page that is read.
void ReadBeyondFileEnd() {
    FILE* file = std::tmpfile();
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    std::printf("%d\n", *static_cast<volatile char*>(view));
}
#endif

void RunFunction(void* function) {
    (*static_cast<std::function<void()>*>(function))();
}

bool Guarded(std::function<void()> body, platform::CrashFilter filter = &platform::HandleEveryCrash,
             void* context = nullptr) {
    return platform::RunGuarded(&RunFunction, &body, filter, context);
}

#if !defined(_WIN32)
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

#endif

// How often a filter was consulted.
int g_consulted = 0;

TEST(CrashGuard, FaultsOfEveryKindFailTheGuardedCallAndTheThreadGoesOn) {
    struct Case {
        const char* name;
        void (*fault)();
    };
    const Case cases[] = {
        {"access violation", &ReadInvalidAddress},
        {"arithmetic", &DivideByZero},
        {"arithmetic overflow", &DivideOverflow},
        {"illegal instruction", &IllegalInstruction},
        {"privileged instruction", &PrivilegedInstruction},
#if defined(_WIN32)
        // A view whose file is cut short cannot be made on Windows: the file keeps its length
        // while a view of it exists.
        {"floating-point", &FloatDivideByZero},
#else
        {"vanished memory", &ReadBeyondFileEnd},
#endif
    };
#if defined(_WIN32)
    const unsigned int control = _controlfp(0, 0);
    void* const chain = ChainHead();
#endif
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(Guarded(c.fault)) << c.name << " " << round;
#if defined(_WIN32)
            _controlfp(control, _MCW_EM);
            EXPECT_EQ(ChainHead(), chain) << c.name;
#endif
        }
    }
    int done = 0;
    EXPECT_TRUE(Guarded([&] { done = 1; }));
    EXPECT_EQ(done, 1);
}

// The abandoned calls' operands must not stay on the register stack: after eight, every x87
// calculation gives NaN.
TEST(CrashGuard, AFaultInTheMiddleOfACalculationLeavesLaterOnesRight) {
    for (int round = 0; round < 3; ++round)
        EXPECT_FALSE(Guarded(&FaultWithOperandsOnTheFloatStack)) << round;
    volatile long double a = 1.5L;
    volatile long double b = 2.25L;
    EXPECT_EQ(a + b, 3.75L);
}

TEST(CrashGuard, ManyThreadsGuardAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                int done = 0;
                if (Guarded(&ReadInvalidAddress) || !Guarded([&] { done = 1; }) || done != 1)
                    wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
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

#if !defined(_WIN32)
// The process handlers of these cases are signal handlers; the Windows cases are further down.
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

#endif

TEST(CrashGuard, AnExceptionFailsTheGuardedCallAndLeavesNoGuardBehind) {
#if defined(_WIN32)
    void* const chain = ChainHead();
#else
    ProcessHandler::Install();
#endif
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
#if defined(_WIN32)
    EXPECT_EQ(ChainHead(), chain);
#else
    EXPECT_TRUE(ReachesProcessHandler(&ReadInvalidAddress));
    EXPECT_EQ(ProcessHandler::seen, 1);
#endif
}

constexpr int kReturned = 0;

KZ_TEST_CHILD(pass_on_without_process_handler) {
#if defined(_WIN32)
    // Without a dialog, which would wait for a person.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
#endif
    const platform::CrashFilter pass_on = [](void*) { return platform::CrashAction::kPassOn; };
    Guarded(&ReadInvalidAddress, pass_on);
    return kReturned;
}

TEST(CrashGuard, PassedOnFaultWithoutAProcessHandlerEndsTheProcess) {
    const int code = kztest::RunChild("pass_on_without_process_handler");
    EXPECT_NE(code, kReturned);
#if defined(_WIN32)
    EXPECT_EQ(static_cast<DWORD>(code), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
#elif !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer its own report ends the process instead.
    EXPECT_EQ(code, 128 + SIGSEGV);
#endif
}

#if defined(_WIN32)
// A child's top-level exception filter, as a process's crash handling installs it. How it ends
// the child tells the parent which code it saw and how often the guards' filters were asked.
constexpr int kFilterSaw = 40;
constexpr int kFilterSawAgain = 50;
constexpr int kFilterSawOther = 60;
constexpr int kHandled = 7;
enum class ProcessAnswer { kExit, kExecuteHandler, kSearchThenExit };
ProcessAnswer g_answer = ProcessAnswer::kExit;
DWORD g_expectedCode = 0;
int g_filterCalls = 0;

LONG WINAPI ProcessFilter(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != g_expectedCode)
        ExitProcess(kFilterSawOther);
    ++g_filterCalls;
    if (g_answer == ProcessAnswer::kExecuteHandler)
        return EXCEPTION_EXECUTE_HANDLER;
    if (g_answer == ProcessAnswer::kSearchThenExit && g_filterCalls == 1)
        return EXCEPTION_CONTINUE_SEARCH;
    ExitProcess((g_filterCalls == 1 ? kFilterSaw : kFilterSawAgain) + g_consulted);
}

platform::CrashAction CountAndPassOn(void*) {
    ++g_consulted;
    return platform::CrashAction::kPassOn;
}

platform::CrashAction CountAndHandle(void*) {
    ++g_consulted;
    return platform::CrashAction::kHandle;
}

platform::CrashAction CountTenAndHandle(void*) {
    g_consulted += 10;
    return platform::CrashAction::kHandle;
}

void RaiseCode(DWORD code) {
    RaiseException(code, 0, 0, nullptr);
}

// Runs one case of CrashGuardWindows.WhatReachesTheProcessFilter (named by argv[0]).
KZ_TEST_CHILD(process_filter_case) {
    if (argc < 1)
        return 2;
    const std::string name = argv[0];
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(&ProcessFilter);
    g_expectedCode = EXCEPTION_ACCESS_VIOLATION;
    if (name == "pass on") {
        Guarded(&ReadInvalidAddress, &CountAndPassOn);
    } else if (name == "inner passes on, outer guard") {
        Guarded([] { Guarded(&ReadInvalidAddress, &CountAndPassOn); }, &CountTenAndHandle);
    } else if (name == "unhandled filter exits") {
        Guarded(&ReadInvalidAddress, &platform::UnhandledCrashFilter);
    } else if (name == "unhandled filter executes the handler") {
        g_answer = ProcessAnswer::kExecuteHandler;
        if (Guarded(&ReadInvalidAddress, &platform::UnhandledCrashFilter))
            return 3;
        // Reading the process's filter left it in place.
        return SetUnhandledExceptionFilter(nullptr) == &ProcessFilter ? kHandled : 4;
    } else if (name == "unhandled filter continues the search") {
        g_answer = ProcessAnswer::kSearchThenExit;
        Guarded(&ReadInvalidAddress, &platform::UnhandledCrashFilter);
    } else if (name == "breakpoint") {
        g_expectedCode = EXCEPTION_BREAKPOINT;
        Guarded([] { __debugbreak(); }, &CountAndHandle);
    } else if (name == "C++ exception of another compiler") {
        g_expectedCode = 0xE06D7363;
        Guarded([] { RaiseCode(g_expectedCode); }, &CountAndHandle);
    } else if (name == "debugger output") {
        g_expectedCode = DBG_PRINTEXCEPTION_C;
        Guarded([] { RaiseCode(g_expectedCode); }, &CountAndHandle);
    } else {
        return 2;
    }
    return kReturned;
}

TEST(CrashGuardWindows, WhatReachesTheProcessFilter) {
    const struct {
        const char* name;
        int exitCode;
    } cases[] = {
        // The guard's filter was asked once and passed the fault on to the process's filter.
        {"pass on", kFilterSaw + 1},
        // The innermost guard decides: the outer guard is not asked.
        {"inner passes on, outer guard", kFilterSaw + 1},
        // The process's filter answers for the guard, and is what decides.
        {"unhandled filter exits", kFilterSaw},
        {"unhandled filter executes the handler", kHandled},
        // Passed on, the fault reaches the process's filter once more at the end of the search.
        {"unhandled filter continues the search", kFilterSawAgain},
        // Exceptions that are not faults pass every guard without asking its filter.
        {"breakpoint", kFilterSaw},
        {"C++ exception of another compiler", kFilterSaw},
        {"debugger output", kFilterSaw},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kztest::RunChild("process_filter_case", {c.name}), c.exitCode) << c.name;
}

// Each frame takes some stack; the depth bound only keeps the compiler from calling the
// recursion endless.
volatile int g_depthBound = INT_MAX;
__attribute__((noinline)) int UseStack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_depthBound)
        return 0;
    return UseStack(depth + 1) + frame[0];
}

// Two stack overflows in a row: the second one ends the process unless the first one's guard
// page was put back.
KZ_TEST_CHILD(overflow_the_stack_twice) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    for (int round = 0; round < 2; ++round) {
        if (Guarded([] { std::printf("%d\n", UseStack(0)); }))
            return 1;
    }
    return kReturned;
}

TEST(CrashGuardWindows, AStackOverflowFailsTheCallAndTheNextOneToo) {
    EXPECT_EQ(kztest::RunChild("overflow_the_stack_twice"), kReturned);
}
#endif

}  // namespace
