// The registry on Windows is the system's. With the default machine root the keys are those of
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER themselves. A test's root has a registry of its own
// inside the real one, so that tests stay apart from the system and from each other:
//   HKEY_CURRENT_USER\Software\KzSPA machine roots\<root, '\' written as '/'>\<hive name>\<key>
// for example ...\KzSPA machine roots\C:/users/me/Temp/kz-root-1\HKEY_LOCAL_MACHINE\SOFTWARE\x.
// The 32-bit view's flag is passed on there too; the system shares HKEY_CURRENT_USER\Software
// between its views, so a test's root has one view.
#include "platform/registry.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/win32/errors.h"
#include "platform/win32/machine_root.h"
#include "platform/win32/registry_value.h"

namespace platform {
namespace win32 {

RegistryKey::~RegistryKey() {
    if (key_ != nullptr)
        ::RegCloseKey(key_);
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr)
            ::RegCloseKey(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

RegistryKey OpenRegistryKey(HKEY root, const std::wstring& key, REGSAM access,
                            std::wstring_view keyPath) {
    HKEY opened = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(root, key.c_str(), 0, access, &opened);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(status), "RegOpenKeyExW", keyPath);
        return RegistryKey();
    }
    return RegistryKey(opened);
}

std::optional<std::wstring> QueryStringValue(HKEY key, const std::wstring& value,
                                             std::wstring_view keyPath) {
    // A writer may grow the value between the two calls; then the size is asked for again.
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DWORD type = 0;
        DWORD bytes = 0;
        LSTATUS status = ::RegQueryValueExW(key, value.c_str(), nullptr, &type, nullptr, &bytes);
        if (status == ERROR_SUCCESS && type != REG_SZ)
            status = ERROR_UNSUPPORTED_TYPE;
        if (status != ERROR_SUCCESS) {
            SetLastError(static_cast<ErrorCode>(status), "RegQueryValueExW", keyPath);
            return std::nullopt;
        }
        // One unit more than the bytes hold, so that an odd count still fits.
        std::vector<wchar_t> units(bytes / sizeof(wchar_t) + 1);
        DWORD stored = static_cast<DWORD>(units.size() * sizeof(wchar_t));
        status = ::RegQueryValueExW(key, value.c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(units.data()), &stored);
        if (status == ERROR_MORE_DATA)
            continue;
        if (status == ERROR_SUCCESS && type != REG_SZ)
            status = ERROR_UNSUPPORTED_TYPE;
        if (status != ERROR_SUCCESS) {
            SetLastError(static_cast<ErrorCode>(status), "RegQueryValueExW", keyPath);
            return std::nullopt;
        }
        const auto whole = std::min<std::size_t>(stored / sizeof(wchar_t), units.size());
        const auto end = std::find(units.begin(), units.begin() + whole, L'\0');
        return std::wstring(units.begin(), end);
    }
    SetLastError(ERROR_MORE_DATA, "RegQueryValueExW", keyPath);
    return std::nullopt;
}

}  // namespace win32

namespace {

constexpr const wchar_t* kMachineRootsKey = L"Software\\KzSPA machine roots";

const wchar_t* HiveName(RegistryRoot root) {
    return root == RegistryRoot::kLocalMachine ? L"HKEY_LOCAL_MACHINE" : L"HKEY_CURRENT_USER";
}

// The key of a test's root below HKEY_CURRENT_USER.
std::wstring MachineRootKey(std::wstring root) {
    std::replace(root.begin(), root.end(), L'\\', L'/');
    return std::wstring(kMachineRootsKey) + L'\\' + root;
}

// Where a key of the machine root's registry is in the system's.
struct Place {
    HKEY hive;
    std::wstring key;
    // For messages: the whole path, hive name first.
    std::wstring path;
};

Place PlaceOf(RegistryRoot root, const std::wstring& key) {
    const std::wstring machineRoot = MachineRoot();
    if (win32::IsDefaultMachineRoot(machineRoot)) {
        return Place{root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                     key, std::wstring(HiveName(root)) + L'\\' + key};
    }
    std::wstring mapped = MachineRootKey(machineRoot) + L'\\' + HiveName(root) + L'\\' + key;
    std::wstring path = L"HKEY_CURRENT_USER\\" + mapped;
    return Place{HKEY_CURRENT_USER, std::move(mapped), std::move(path)};
}

}  // namespace

std::optional<std::wstring> ReadRegistryString(RegistryRoot root, const std::wstring& key,
                                               const std::wstring& value, RegistryView view) {
    const Place place = PlaceOf(root, key);
    const REGSAM access = KEY_QUERY_VALUE | (view.use32BitView ? KEY_WOW64_32KEY : 0);
    const win32::RegistryKey opened =
        win32::OpenRegistryKey(place.hive, place.key, access, place.path);
    if (!opened)
        return std::nullopt;
    return win32::QueryStringValue(opened.get(), value, place.path);
}

bool WriteRegistryString(RegistryRoot root, const std::wstring& key, const std::wstring& value,
                         const std::wstring& data) {
    const Place place = PlaceOf(root, key);
    HKEY created = nullptr;
    LSTATUS status =
        ::RegCreateKeyExW(place.hive, place.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(status), "RegCreateKeyExW", place.path);
        return false;
    }
    const win32::RegistryKey opened(created);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    status = ::RegSetValueExW(opened.get(), value.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(status), "RegSetValueExW", place.path);
        return false;
    }
    return true;
}

bool DeleteRegistryValue(RegistryRoot root, const std::wstring& key, const std::wstring& value) {
    const Place place = PlaceOf(root, key);
    const win32::RegistryKey opened =
        win32::OpenRegistryKey(place.hive, place.key, KEY_SET_VALUE, place.path);
    if (!opened)
        return false;
    const LSTATUS status = ::RegDeleteValueW(opened.get(), value.c_str());
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(status), "RegDeleteValueW", place.path);
        return false;
    }
    return true;
}

bool RemoveMachineRootRegistry() {
    const std::wstring machineRoot = MachineRoot();
    if (win32::IsDefaultMachineRoot(machineRoot))
        return true;
    const std::wstring key = MachineRootKey(machineRoot);
    const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        SetLastError(static_cast<ErrorCode>(status), "RegDeleteTreeW",
                     L"HKEY_CURRENT_USER\\" + key);
        return false;
    }
    return true;
}

bool IsWow64Process() {
    BOOL wow64 = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace platform
