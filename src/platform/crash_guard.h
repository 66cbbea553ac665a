// Structured-exception guards: a hardware fault (access violation, misaligned or vanished memory,
// arithmetic fault, illegal instruction) raised on a thread while it runs a guarded call becomes a
// recoverable failure of that call, when the guard's filter says so.
//
// The filter runs on the faulting thread before anything is unwound, as a Win32 exception filter
// does; it may do ordinary work (read and write a small file) but must not rely on the state that
// the fault interrupted. "Handle" abandons the guarded call: RunGuarded returns false and the
// body's frames are left without running their destructors, so a body holds no resources that
// need releasing. "Pass on" hands the fault to the process's own crash handling (the handler that
// was installed before the guards, or the system's default action), exactly as if no guard were
// there. Faults outside guarded calls, and the same signals sent by other processes, always go to
// the process's own handling.
//
// Guards nest: the innermost guard of the thread decides. A fault inside a filter goes to the next
// outer guard.
#pragma once

namespace platform {

enum class CrashAction { kHandle, kPassOn };

using CrashFilter = CrashAction (*)(void* context);

// Runs body(body_context) under a guard whose filter is filter(filter_context). True when the body
// returned, false when a fault in it was handled or it ended by a C++ exception: no exception
// leaves a guarded call (the filter does not see it, and a body that must tell why it failed
// catches its own). A thread's cancellation still unwinds through the guard.
bool RunGuarded(void (*body)(void*), void* body_context, CrashFilter filter, void* filter_context);

// A filter that handles every fault.
CrashAction HandleEveryCrash(void* context);
// The process's own handling of a fault that nothing else handles, as a filter (the system's
// unhandled-exception filter): the process's crash handling sees the fault. On POSIX that is
// always "pass on".
CrashAction UnhandledCrashFilter(void* context);

}  // namespace platform
