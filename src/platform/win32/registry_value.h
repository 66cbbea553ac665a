// The registry's string values as Win32 gives them, for the units of the Win32 side that read
// the system's own keys (the registry facility, the machine identifier).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace platform::win32 {

// An open registry key, closed by its owner.
class RegistryKey {
  public:
    RegistryKey() = default;
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey();
    RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

  private:
    HKEY key_ = nullptr;
};

// Opens an existing key for the access asked (KEY_WOW64_32KEY or KEY_WOW64_64KEY included);
// an empty key when it cannot be opened, with the last error recorded against key_path.
RegistryKey OpenRegistryKey(HKEY root, const std::wstring& key, REGSAM access,
                            std::wstring_view key_path);

// A REG_SZ value of an open key. The stored bytes need not end in a terminator and may be of an
// odd count: the text is every whole UTF-16 unit up to the first NUL. Empty optional, with the
// last error recorded, when the value is missing or of another type.
std::optional<std::wstring> QueryStringValue(HKEY key, const std::wstring& value,
                                             std::wstring_view key_path);

}  // namespace platform::win32
