// The machine's places on POSIX, below the machine root:
//   <root>/ProgramData   common application data
//   <root>/registry      the registry, one file per value (registry_posix.cc)
//   <root>/System32      the system folder
//   <root>/drives/<X>/   drive roots
//   <root>/temp          temporary files
//   <root>/run           named objects and local sockets
#include "platform/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {

// Strips trailing separators from the variable's value, so "/tmp/kz//" gives "/tmp/kz". The size
// check keeps a root of "/" from shrinking to an empty path, which JoinPath would turn into
// relative folders.
std::wstring MachineRoot() {
    const char* root = std::getenv(kMachineRootVariable);
    if (root == nullptr || *root == '\0')
        return kDefaultMachineRoot;
    std::wstring path = Utf8ToWide(root);
    while (path.size() > 1 && path.back() == kPathSeparator)
        path.pop_back();
    return path;
}

std::wstring CommonAppDataDir() {
    return JoinPath(MachineRoot(), L"ProgramData");
}
std::wstring RegistryDir() {
    return JoinPath(MachineRoot(), L"registry");
}
std::wstring SystemDir() {
    return JoinPath(MachineRoot(), L"System32");
}
std::wstring SystemLibraryDir() {
    return SystemDir();
}
std::wstring TempDir() {
    return JoinPath(MachineRoot(), L"temp");
}
std::wstring RunDir() {
    return JoinPath(MachineRoot(), L"run");
}

// The letter is used in the case given. JoinPath leaves no separator at the end, so it is added
// here: 'Z' gives <root>/drives/Z/.
std::wstring DriveRoot(wchar_t letter) {
    return JoinPath(JoinPath(MachineRoot(), L"drives"), std::wstring(1, letter)) + kPathSeparator;
}

std::wstring NativePath(std::wstring_view windowsStyle) {
    std::wstring path(windowsStyle);
    for (wchar_t& c : path) {
        if (c == L'\\')
            c = kPathSeparator;
    }
    return path;
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
    // With no folder the name comes back untouched, leading separators included, and no separator
    // is put before it.
    if (dir.empty())
        return std::wstring(name);
    std::wstring path(dir);
    if (path.back() != kPathSeparator)
        path.push_back(kPathSeparator);
    // Leading separators of the name are dropped, so "/r" and "/x" join to "/r/x" rather than
    // "/r//x".
    while (!name.empty() && name.front() == kPathSeparator)
        name.remove_prefix(1);
    path.append(name);
    return path;
}

// A path without a separator is returned whole; one that ends in a separator gives an empty name.
std::wstring BaseName(std::wstring_view path) {
    auto pos = path.find_last_of(kPathSeparator);
    return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring DirName(std::wstring_view path) {
    auto pos = path.find_last_of(kPathSeparator);
    return pos == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, pos));
}

bool IsAbsolutePath(std::wstring_view path) {
    return !path.empty() && path.front() == kPathSeparator;
}

namespace {

std::optional<std::wstring> HostName() {
    char name[256] = {};
    // The call gets one byte less than the zeroed array, so the last byte stays zero and the text
    // is terminated even if the host name was cut to fit.
    if (gethostname(name, sizeof name - 1) != 0) {
        posix::RecordErrno("gethostname");
        return std::nullopt;
    }
    return Utf8ToWide(name);
}

}  // namespace

std::wstring ComputerName() {
    return HostName().value_or(std::wstring());
}

bool ReadComputerName(wchar_t* buffer, std::uint32_t* size) {
    if (size == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::optional<std::wstring> name = HostName();
    if (!name)
        return false;
    // The terminator counts towards the need but not towards the length reported on success. For
    // "host" the need is 5: a capacity of 4 fails and sets *size to 5, while a capacity of 5
    // succeeds and sets *size to 4.
    const std::size_t needed = name->size() + 1;
    if (needed > *size) {
        *size = static_cast<std::uint32_t>(needed);
        SetLastError(kErrorBufferOverflow);
        return false;
    }
    // Checked only after the capacity, so that a caller may ask for the size with a null buffer
    // and *size 0 and get the overflow answer.
    if (buffer == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::copy(name->begin(), name->end(), buffer);
    buffer[name->size()] = L'\0';
    *size = static_cast<std::uint32_t>(name->size());
    return true;
}

}  // namespace platform
