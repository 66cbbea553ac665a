// The machine's identifier on Windows is the GUID that setup records as MachineGuid below
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography. Only the 64-bit view holds it on a 64-bit
// Windows, so a 32-bit process asks for that view; a 32-bit Windows has the one view.
#include "platform/machine_id.h"

#include <windows.h>

#include "platform/text.h"
#include "platform/win32/registry_value.h"

namespace platform {
namespace {

constexpr const wchar_t* kCryptographyKey = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kCryptographyPath =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kMachineGuidValue = L"MachineGuid";

}  // namespace

std::optional<std::string> ReadMachineId() {
    const win32::RegistryKey key = win32::OpenRegistryKey(
        HKEY_LOCAL_MACHINE, kCryptographyKey, KEY_QUERY_VALUE | KEY_WOW64_64KEY, kCryptographyPath);
    if (!key)
        return std::nullopt;
    const std::optional<std::wstring> guid =
        win32::QueryStringValue(key.get(), kMachineGuidValue, kCryptographyPath);
    if (!guid || guid->empty())
        return std::nullopt;
    return WideToUtf8(*guid);
}

}  // namespace platform
