// The registry's string values, read and written by key path and value name. With the default
// machine root it is the system's registry; with any other root (a test's) it is a registry of
// that root's own: on Windows a part of the system's registry,
//   HKEY_CURRENT_USER\Software\KzSPA machine roots\<root's path, '\' as '/'>\<hive name>\<key>
// elsewhere the files below RegistryDir().
#pragma once

#include <optional>
#include <string>

namespace platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// The 32-bit view of WOW64 (KEY_WOW64_32KEY); a system with one view ignores the flag.
struct RegistryView {
    bool use32BitView = false;
};

// Key paths are written with '\' as in Win32. Empty optional when the key or value is missing.
std::optional<std::wstring> ReadRegistryString(RegistryRoot root, const std::wstring& key,
                                               const std::wstring& value, RegistryView view = {});
bool WriteRegistryString(RegistryRoot root, const std::wstring& key, const std::wstring& value,
                         const std::wstring& data);
bool DeleteRegistryValue(RegistryRoot root, const std::wstring& key, const std::wstring& value);

// Removes the registry of the machine root in force when it is a test's root, not the default
// one; the system's own registry is never touched. Where the registry lives in the root's folder
// it goes with that folder, and there is nothing to do.
bool RemoveMachineRootRegistry();

// Whether the process runs as a 32-bit process on a 64-bit Windows.
bool IsWow64Process();

}  // namespace platform
