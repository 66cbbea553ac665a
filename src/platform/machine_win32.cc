// The machine's places on Windows. KZ_ROOT is read from the process's environment block
// (GetEnvironmentVariableW), which the C runtime's _wputenv_s and _putenv_s update as well as
// SetEnvironmentVariableW, so that a root set by a host or by another module's runtime counts.
// With the default root (C:\) the places are the system's own:
//   common application data   SHGetFolderPathW(CSIDL_COMMON_APPDATA), C:\ProgramData
//   the system folder         GetSystemDirectoryW
//   temporary files           GetTempPathW, without its trailing separator
//   drive roots               <letter>:\ (with its separator)
//   named objects, endpoints  <common application data>\KzSPA\run
//   registry folder           <common application data>\KzSPA\registry (unused: Windows keeps
//                             the registry itself, registry_win32.cc)
// With any other root they are below it, as on POSIX: ProgramData, registry, System32,
// drives\<letter>\, temp and run. The system's own libraries (SystemLibraryDir) are in the
// system folder whatever the root. Paths take '\' and, as Win32 does, '/' as separators.
#include "platform/machine.h"

#include <windows.h>
// After <windows.h>, whose types it uses.
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/machine_root.h"

namespace platform {
namespace {

// This system's own folder below the common application data of a real installation.
constexpr const wchar_t* kOwnDataFolder = L"KzSPA";

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "C:\" (or "C:/"): the root of a drive, whose separator is part of its name ("C:" alone names
// the drive's current folder).
bool IsDriveRoot(std::wstring_view path) {
    return path.size() == 3 && path[1] == L':' && IsSeparator(path[2]);
}

std::wstring_view::size_type LastSeparator(std::wstring_view path) {
    return path.find_last_of(L"\\/");
}

std::wstring OwnDataDir(const wchar_t* name) {
    return JoinPath(JoinPath(CommonAppDataDir(), kOwnDataFolder), name);
}

}  // namespace

bool win32::IsDefaultMachineRoot(std::wstring_view root) {
    return EqualsIgnoreCase(root, kDefaultMachineRoot);
}

std::wstring MachineRoot() {
    std::wstring path = win32::EnvironmentVariable(kMachineRootVariable).value_or(L"");
    if (path.empty())
        return kDefaultMachineRoot;
    std::replace(path.begin(), path.end(), L'/', kPathSeparator);
    while (path.size() > 1 && path.back() == kPathSeparator && !IsDriveRoot(path))
        path.pop_back();
    return path;
}

std::wstring CommonAppDataDir() {
    const std::wstring root = MachineRoot();
    if (win32::IsDefaultMachineRoot(root)) {
        wchar_t folder[MAX_PATH] = {};
        const HRESULT result =
            ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
        if (SUCCEEDED(result))
            return folder;
        SetLastError(static_cast<ErrorCode>(result), "SHGetFolderPathW", {});
    }
    return JoinPath(root, L"ProgramData");
}

std::wstring RegistryDir() {
    const std::wstring root = MachineRoot();
    return win32::IsDefaultMachineRoot(root) ? OwnDataDir(L"registry")
                                             : JoinPath(root, L"registry");
}

std::wstring SystemDir() {
    const std::wstring root = MachineRoot();
    if (win32::IsDefaultMachineRoot(root)) {
        std::wstring folder = SystemLibraryDir();
        if (!folder.empty())
            return folder;
    }
    return JoinPath(root, L"System32");
}

std::wstring SystemLibraryDir() {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return std::wstring(folder, length);
    win32::RecordLastError("GetSystemDirectoryW");
    return {};
}

std::wstring TempDir() {
    const std::wstring root = MachineRoot();
    if (win32::IsDefaultMachineRoot(root)) {
        wchar_t folder[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
        if (length > 0 && length <= MAX_PATH) {
            std::wstring path(folder, length);
            while (path.size() > 1 && IsSeparator(path.back()) && !IsDriveRoot(path))
                path.pop_back();
            return path;
        }
        win32::RecordLastError("GetTempPathW");
    }
    return JoinPath(root, L"temp");
}

std::wstring RunDir() {
    const std::wstring root = MachineRoot();
    return win32::IsDefaultMachineRoot(root) ? OwnDataDir(L"run") : JoinPath(root, L"run");
}

std::wstring DriveRoot(wchar_t letter) {
    const std::wstring root = MachineRoot();
    if (win32::IsDefaultMachineRoot(root))
        return std::wstring{letter, L':', kPathSeparator};
    return JoinPath(JoinPath(root, L"drives"), std::wstring(1, letter)) + kPathSeparator;
}

std::wstring NativePath(std::wstring_view windowsStyle) {
    std::wstring path(windowsStyle);
    std::replace(path.begin(), path.end(), L'/', kPathSeparator);
    return path;
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
    if (dir.empty())
        return std::wstring(name);
    std::wstring path(dir);
    if (!IsSeparator(path.back()))
        path.push_back(kPathSeparator);
    while (!name.empty() && IsSeparator(name.front()))
        name.remove_prefix(1);
    path.append(name);
    return path;
}

std::wstring BaseName(std::wstring_view path) {
    const auto pos = LastSeparator(path);
    return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring DirName(std::wstring_view path) {
    const auto pos = LastSeparator(path);
    if (pos == std::wstring_view::npos)
        return {};
    // The folder of "C:\x" is the drive's root "C:\", not "C:".
    if (IsDriveRoot(path.substr(0, pos + 1)))
        return std::wstring(path.substr(0, pos + 1));
    return std::wstring(path.substr(0, pos));
}

bool IsAbsolutePath(std::wstring_view path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        return true;
    return path.size() >= 3 && IsDriveRoot(path.substr(0, 3));
}

std::wstring ComputerName() {
    std::vector<wchar_t> buffer(MAX_COMPUTERNAME_LENGTH + 1);
    for (;;) {
        auto size = static_cast<std::uint32_t>(buffer.size());
        if (ReadComputerName(buffer.data(), &size))
            return std::wstring(buffer.data(), size);
        if (GetLastError() != kErrorBufferOverflow || size <= buffer.size())
            return {};
        buffer.resize(size);
    }
}

bool ReadComputerName(wchar_t* buffer, std::uint32_t* size) {
    if (size == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // Without a buffer, the system is asked for the size alone; a capacity given with no buffer
    // is a fault of the caller's once the name would fit.
    DWORD capacity = buffer == nullptr ? 0 : static_cast<DWORD>(*size);
    if (::GetComputerNameW(buffer, &capacity)) {
        *size = static_cast<std::uint32_t>(capacity);
        return true;
    }
    const ErrorCode code = win32::RecordLastError("GetComputerNameW");
    if (code != kErrorBufferOverflow)
        return false;
    if (buffer == nullptr && capacity <= *size) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *size = static_cast<std::uint32_t>(capacity);
    return false;
}

}  // namespace platform
