// The registry's string values, read and written by key path and value name.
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

// Whether the process runs as a 32-bit process on a 64-bit Windows.
bool IsWow64Process();

}  // namespace platform
