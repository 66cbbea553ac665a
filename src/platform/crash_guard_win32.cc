// Guards on 32-bit Windows: a guard is a frame record of the system's exception chain (the list
// that the thread's information block heads, which __try uses), on the guarded thread's stack,
// with a jump buffer beside it. The dispatcher calls the record's handler after every handler of
// the frames inside the guarded call, so code that handles its own exceptions there (the system's
// probes of memory, OutputDebugString) keeps doing so; a vectored handler would run before them.
// The dispatcher hands the handler its own record, so the guard needs no table and no
// thread-local storage: the chain is the thread's list of guards.
//
// "Handle" jumps back into RunGuarded with __builtin_longjmp, which only puts back registers, after
// the handler has set the chain's head to what it was when the guard began: the records above it
// (the body's, and the dispatcher's own on the stack that the jump abandons) are gone with their
// frames. The C runtime's longjmp would unwind those records itself, with more stack than a stack
// overflow leaves and with the runtime's own idea of which record to stop at.
//
// C++ exceptions of this compiler do not travel through the chain; those of other compilers, and
// the system's notices (breakpoints, debugger output, thread names), are not faults and pass.
#include <windows.h>

#include <float.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "platform/crash_guard.h"

#if !defined(_M_IX86) && !defined(__i386__)
#error "the guards are frame records of the 32-bit exception chain"
#endif

namespace platform {
namespace {

constexpr std::array<DWORD, 17> kFaults = {
    EXCEPTION_ACCESS_VIOLATION,   EXCEPTION_IN_PAGE_ERROR,      EXCEPTION_DATATYPE_MISALIGNMENT,
    EXCEPTION_INT_DIVIDE_BY_ZERO, EXCEPTION_INT_OVERFLOW,       EXCEPTION_FLT_DENORMAL_OPERAND,
    EXCEPTION_FLT_DIVIDE_BY_ZERO, EXCEPTION_FLT_INEXACT_RESULT, EXCEPTION_FLT_INVALID_OPERATION,
    EXCEPTION_FLT_OVERFLOW,       EXCEPTION_FLT_STACK_CHECK,    EXCEPTION_FLT_UNDERFLOW,
    STATUS_FLOAT_MULTIPLE_FAULTS, STATUS_FLOAT_MULTIPLE_TRAPS,  EXCEPTION_ILLEGAL_INSTRUCTION,
    EXCEPTION_PRIV_INSTRUCTION,   EXCEPTION_STACK_OVERFLOW,
};

bool IsFault(DWORD code) {
    return std::find(kFaults.begin(), kFaults.end(), code) != kFaults.end();
}

EXCEPTION_DISPOSITION NTAPI OnException(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                        void* dispatcher);

struct Guard {
    // First: the dispatcher passes the record's address as the handler's frame.
    EXCEPTION_REGISTRATION_RECORD record;
    void* resume[5];
    CrashFilter filter;
    void* context;
    // While the filter decides: the fault, and the decision's place in the process's order of
    // decisions (a fault inside a filter makes an outer guard decide while this one still is).
    EXCEPTION_POINTERS* deciding;
    std::uint32_t decision;
    // The fault that this guard last passed on: the outer guards let it by.
    const EXCEPTION_RECORD* passedOn;
    // The code of the fault that the guard handled.
    DWORD handled;
};

std::atomic<std::uint32_t> g_decisions{0};

EXCEPTION_REGISTRATION_RECORD* const kChainEnd =
    reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(~std::uintptr_t{0});

// The chain's head is the first word of the thread's information block, at fs:0. (The compiler's
// __readfsdword takes offset 0 for a null pointer read and warns.)
EXCEPTION_REGISTRATION_RECORD* ChainHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// The guards of the thread from the innermost outwards, up to (not including) last.
template <typename Visit>
void ForEachGuard(const EXCEPTION_REGISTRATION_RECORD* last, Visit visit) {
    for (EXCEPTION_REGISTRATION_RECORD* r = ChainHead(); r != kChainEnd && r != last; r = r->Next) {
        if (r->Handler == &OnException)
            visit(*reinterpret_cast<Guard*>(r));
    }
}

// The innermost guard decides: when a guard inside this one passed the fault on, so does this.
bool InnerGuardPassedOn(const Guard& guard, const EXCEPTION_RECORD* record) {
    bool passed = false;
    ForEachGuard(&guard.record, [&](const Guard& inner) { passed |= inner.passedOn == record; });
    return passed;
}

EXCEPTION_DISPOSITION NTAPI OnException(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                        void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        !IsFault(record->ExceptionCode))
        return ExceptionContinueSearch;
    Guard& guard = *static_cast<Guard*>(frame);
    // A fault inside this guard's own filter goes to the next outer guard.
    if (guard.deciding != nullptr || InnerGuardPassedOn(guard, record))
        return ExceptionContinueSearch;
    EXCEPTION_POINTERS pointers = {record, context};
    guard.passedOn = nullptr;
    guard.decision = g_decisions.fetch_add(1, std::memory_order_relaxed) + 1;
    guard.deciding = &pointers;
    const CrashAction action = guard.filter(guard.context);
    guard.deciding = nullptr;
    if (action == CrashAction::kHandle) {
        guard.handled = record->ExceptionCode;
        SetChainHead(guard.record.Next);
        __builtin_longjmp(guard.resume, 1);
    }
    guard.passedOn = record;
    return ExceptionContinueSearch;
}

// What the abandoned call may have left in the thread's processor state. The x87 register stack
// is emptied and pending x87 exceptions are cleared, the control word kept: a fault in the middle
// of an expression leaves its operands there, and after eight of them every later calculation of
// the thread would give NaN. After a stack overflow the stack's guard page is put back, or the
// next overflow would end the process without an exception.
void RecoverFrom(DWORD code) {
    std::uint16_t control = 0;
    asm volatile("fnstcw %0\n\tfninit\n\tfldcw %0" : "+m"(control));
    if (code == EXCEPTION_STACK_OVERFLOW)
        _resetstkoflw();
}

// Runs the body; false when it ended by an exception. Apart from RunGuarded, so that the jump
// target's function has no exception landing pads.
__attribute__((noinline)) bool RunBody(void (*body)(void*), void* body_context) {
    try {
        body(body_context);
        return true;
    } catch (...) {
        return false;
    }
}

// The process's top-level exception filter. The system reads it only by replacing it; while it is
// read, a filter that forwards to it stands in, so that a crash of another thread in that moment
// still reaches the process's filter. A filter that another thread sets meanwhile is kept.
SRWLOCK g_filterRead = SRWLOCK_INIT;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_readFilter{nullptr};
std::atomic<bool> g_readFilterKnown{true};

LONG WINAPI ForwardToReadFilter(EXCEPTION_POINTERS* pointers) {
    while (!g_readFilterKnown.load(std::memory_order_acquire))
        ::SwitchToThread();
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_readFilter.load(std::memory_order_acquire);
    return filter != nullptr ? filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

LPTOP_LEVEL_EXCEPTION_FILTER CurrentTopLevelFilter() {
    ::AcquireSRWLockExclusive(&g_filterRead);
    g_readFilterKnown.store(false, std::memory_order_relaxed);
    LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(&ForwardToReadFilter);
    g_readFilter.store(current, std::memory_order_relaxed);
    g_readFilterKnown.store(true, std::memory_order_release);
    const LPTOP_LEVEL_EXCEPTION_FILTER meanwhile = ::SetUnhandledExceptionFilter(current);
    if (meanwhile != &ForwardToReadFilter) {
        ::SetUnhandledExceptionFilter(meanwhile);
        current = meanwhile;
    }
    ::ReleaseSRWLockExclusive(&g_filterRead);
    return current;
}

}  // namespace

bool RunGuarded(void (*body)(void*), void* body_context, CrashFilter filter, void* filter_context) {
    Guard guard = {};
    guard.record.Handler = &OnException;
    guard.filter = filter;
    guard.context = filter_context;
    guard.record.Next = ChainHead();
    if (__builtin_setjmp(guard.resume) != 0) {
        RecoverFrom(guard.handled);
        return false;
    }
    SetChainHead(&guard.record);
    const bool returned = RunBody(body, body_context);
    SetChainHead(guard.record.Next);
    return returned;
}

CrashAction HandleEveryCrash(void*) {
    return CrashAction::kHandle;
}

// Asks the process's top-level filter about the fault that the thread's guards decide now (the
// latest decision, when a filter's own fault made an outer guard decide too). "Execute the
// handler" lets the guard handle it; "continue the search" passes it on, and so does "continue
// execution": the fault then reaches the filter again at the end of the search, which resumes it.
CrashAction UnhandledCrashFilter(void*) {
    EXCEPTION_POINTERS* fault = nullptr;
    std::uint32_t latest = 0;
    ForEachGuard(nullptr, [&](const Guard& guard) {
        if (guard.deciding != nullptr &&
            (fault == nullptr || guard.decision - latest < 0x80000000u)) {
            fault = guard.deciding;
            latest = guard.decision;
        }
    });
    if (fault == nullptr)
        return CrashAction::kPassOn;
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = CurrentTopLevelFilter();
    if (filter == nullptr)
        return CrashAction::kPassOn;
    return filter(fault) == EXCEPTION_EXECUTE_HANDLER ? CrashAction::kHandle : CrashAction::kPassOn;
}

}  // namespace platform
