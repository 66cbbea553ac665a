// Processes on Windows: the system lists them (EnumProcesses), names their executables
// (QueryFullProcessImageNameW) and keeps this process's command line in the Win32 form itself.
#include "platform/process.h"

#include <windows.h>
// After <windows.h>, whose types it uses.
#include <psapi.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/win32/errors.h"
#include "platform/win32/owned_handle.h"

namespace platform {
namespace {

constexpr DWORD kLongestPath = 32768;

struct CachedIds {
    bool read = false;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
};
thread_local CachedIds t_ids;

const CachedIds& Ids() {
    if (!t_ids.read) {
        t_ids.processId = ::GetCurrentProcessId();
        t_ids.threadId = ::GetCurrentThreadId();
        t_ids.read = true;
    }
    return t_ids;
}

}  // namespace

ProcessHandle CurrentProcessHandle() {
    return reinterpret_cast<ProcessHandle>(::GetCurrentProcess());
}

// Windows has no fork: a thread's ids hold for its whole life.
std::uint32_t CurrentProcessId() {
    return Ids().processId;
}

std::uint32_t CurrentThreadId() {
    return Ids().threadId;
}

std::optional<std::vector<std::uint32_t>> ListProcessIds(std::size_t maxCount) {
    // The list fits when the system filled less than the whole buffer.
    std::vector<DWORD> ids(256);
    DWORD bytes = 0;
    for (;;) {
        const auto capacity = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!::EnumProcesses(ids.data(), capacity, &bytes)) {
            win32::RecordLastError("EnumProcesses");
            return std::nullopt;
        }
        if (bytes < capacity)
            break;
        ids.resize(ids.size() * 2);
    }
    ids.resize(bytes / sizeof(DWORD));
    // The idle process (0) runs no program.
    std::erase(ids, 0u);
    std::sort(ids.begin(), ids.end());
    if (ids.size() > maxCount)
        ids.resize(maxCount);
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

std::optional<std::wstring> ProcessImagePath(std::uint32_t pid) {
    const win32::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        win32::RecordLastError("OpenProcess");
        return std::nullopt;
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        auto length = static_cast<DWORD>(path.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
            path.resize(length);
            return path;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= kLongestPath) {
            win32::RecordLastError("QueryFullProcessImageNameW");
            return std::nullopt;
        }
        path.resize(std::min<std::size_t>(path.size() * 2, kLongestPath));
    }
}

std::wstring ProcessCommandLine() {
    return ::GetCommandLineW();
}

bool IsDebuggerAttached() {
    return ::IsDebuggerPresent() != 0;
}

}  // namespace platform
