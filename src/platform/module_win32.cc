// Modules on Windows are DLLs, and the system keeps their load counts: LoadLibraryExW adds one,
// FreeLibrary removes one, GetModuleHandleExW finds a loaded one by name, path or address.
#include "platform/module.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/win32/errors.h"

namespace platform {
namespace {

// The longest path that Win32 gives (the \\?\ form).
constexpr DWORD kLongestPath = 32768;

// Win32's loader wants '\' in a path; '/' is taken everywhere else.
std::wstring LoaderPath(std::wstring path) {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

bool IsFullPath(const std::wstring& path) {
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    const bool unc = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

// The module's file name, however long; empty with the last error recorded when it cannot be had.
std::wstring FileNameOf(HMODULE module) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            win32::RecordLastError("GetModuleFileNameW");
            return {};
        }
        // A name that fits leaves room for its terminator; a cut one is reported as the whole
        // buffer's size.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        if (buffer.size() >= kLongestPath) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileNameW", {});
            return {};
        }
        buffer.resize(std::min<std::size_t>(buffer.size() * 2, kLongestPath));
    }
}

}  // namespace

ModuleHandle LoadModule(const std::wstring& path) {
    const std::wstring file = LoaderPath(path);
    // A full path has its dependencies looked for beside it; a bare name takes the system's
    // search (the altered search is undefined for a relative path).
    const DWORD flags = IsFullPath(file) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, flags);
    if (module == nullptr)
        win32::RecordLastError("LoadLibraryExW", path);
    return module;
}

void UnloadModule(ModuleHandle module) {
    if (module != nullptr)
        ::FreeLibrary(static_cast<HMODULE>(module));
}

void* GetModuleExport(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

ModuleHandle LoadAlreadyLoaded(const std::wstring& name) {
    // Without the unchanged-count flag the module found gets one more load count.
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(0, LoaderPath(name).c_str(), &module)) {
        win32::RecordLastError("GetModuleHandleExW", name);
        return nullptr;
    }
    return module;
}

bool IsModuleLoaded(const std::wstring& path) {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                LoaderPath(path).c_str(), &module) != 0;
}

std::wstring ModulePathOf(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        win32::RecordLastError("GetModuleHandleExW");
        return {};
    }
    return FileNameOf(module);
}

std::wstring HostExecutablePath() {
    return FileNameOf(nullptr);
}

bool ProcessEndingWithoutOtherThreads() {
    // ntdll's own answer, set once the process's exit has ended the other threads.
    using ShutdownInProgress = BOOLEAN(NTAPI*)();
    static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress != nullptr && inProgress();
}

bool KeepLoadedForOwnThreads(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
            static_cast<LPCWSTR>(address), &module)) {
        win32::RecordLastError("GetModuleHandleExW");
        return false;
    }
    return true;
}

}  // namespace platform
