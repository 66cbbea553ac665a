/*
 * Counts this process's threads by walking a system-wide thread snapshot and keeping the entries
 * it owns.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <stdexcept>

#include "support/ThreadCount.h"

namespace kztest {

std::ptrdiff_t ThreadCount() {
    // TH32CS_SNAPTHREAD ignores the process id argument and lists every process's threads, hence
    // the owner check below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateToolhelp32Snapshot failed");
    const DWORD self = GetCurrentProcessId();
    std::ptrdiff_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snapshot);
    return count;
}

}  // namespace kztest
