// Hooks into the layer's state that only tests use: no product code calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Replaces the offset that TickCount adds (clock.h), so that a test can place the count near its
// wrap.
void SetTickOffset(std::int64_t offset_ms);

// Holds TickCount at its present value until the hold is released, so that a test can keep
// "milliseconds pass" out of a stretch whose length a loaded machine decides.
void HoldTickCount(bool hold);

// Replaces the capture of this module's copy of the debugger output (debug_output.h); an empty
// function removes it. Captured text still goes where the setting sends it.
void SetDebugOutputCapture(std::function<void(std::wstring_view)> capture);

// Where named objects are files (POSIX): the file name, without folder, that carries a name.
std::string NamedObjectFileName(const std::wstring& name);

// Runs in a create call that made a fresh named object, after other processes may open it and
// before the call returns; an empty function removes it.
void SetNamedObjectCreatedHook(std::function<void(const std::wstring& name)> hook);

// Makes this process's waits on several events take the way of systems whose kernel cannot wait
// on several words at once (POSIX: without futex_waitv).
void ForceMultiEventWaitFallback(bool force);

}  // namespace platform
