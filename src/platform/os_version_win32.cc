// The system's own version record, from ntdll's RtlGetVersion, which (unlike GetVersionExW)
// does not depend on what the program's manifest declares; the setting still answers for tests.
#include <optional>
#include <string>

#include "platform/os_version.h"
#include "platform/text.h"
#include "platform/win32/environment.h"
#include "platform/win32/windows.h"

namespace platform {

std::optional<OsVersion> QueryOsVersion() {
    const std::optional<std::wstring> setting = win32::EnvironmentVariable(kOsVersionVariable);
    if (setting && !setting->empty())
        return ParseOsVersion(WideToUtf8(*setting));
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto rtlGetVersion =
        ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    if (rtlGetVersion == nullptr)
        return std::nullopt;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion(&info) != 0)
        return std::nullopt;
    return OsVersion{info.dwMajorVersion, info.dwMinorVersion};
}

}  // namespace platform
