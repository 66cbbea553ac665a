// The registry: one file per value below the machine root's registry folder, holding the
// value's text as UTF-8, e.g. registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr/InstallDir.
#pragma once

#include <optional>
#include <string>

namespace platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// The 32-bit view flag of WOW64 is accepted and ignored: there is one view here.
struct RegistryView {
    bool wow64_32 = false;
};

// Key paths are written with '\' as in Win32. Empty optional when the key or value is missing.
std::optional<std::wstring> ReadRegistryString(RegistryRoot root, const std::wstring& key,
                                               const std::wstring& value, RegistryView view = {});
bool WriteRegistryString(RegistryRoot root, const std::wstring& key, const std::wstring& value,
                         const std::wstring& data);
bool DeleteRegistryValue(RegistryRoot root, const std::wstring& key, const std::wstring& value);

// Whether the process runs as a 32-bit process on a 64-bit system; never here.
bool IsWow64Process();

}  // namespace platform
