// Processes and threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A handle that stands for the calling process wherever one is passed (the Win32 pseudo handle).
using ProcessHandle = std::intptr_t;
ProcessHandle CurrentProcessHandle();

std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();

// Ids of the running processes, at most max_count of them.
std::optional<std::vector<std::uint32_t>> ListProcessIds(std::size_t max_count);
// Full path of a process's executable; empty optional when the process cannot be opened.
std::optional<std::wstring> ProcessImagePath(std::uint32_t pid);

// This process's command line as one text (GetCommandLineW): the arguments joined by blanks, an
// argument that is empty or holds a blank, a tab or a quote written in quotes with the escapes
// of the Win32 command-line rules.
std::wstring ProcessCommandLine();

// A debugger (tracer) is attached to this process. Allocates nothing, so that a crash filter may
// ask.
bool IsDebuggerAttached();

}  // namespace platform
