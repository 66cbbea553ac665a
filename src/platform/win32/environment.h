// The process's environment as Windows keeps it (GetEnvironmentVariableW), which sees what
// SetEnvironmentVariableW and the C runtime's _wputenv set alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/windows.h"

namespace platform::win32 {

// The variable's value; empty optional when it is not set. The name is ASCII. The thread's last
// error is left as it was.
inline std::optional<std::wstring> EnvironmentVariable(std::string_view name) {
    const DWORD kept = ::GetLastError();
    const std::wstring wide_name(name.begin(), name.end());
    std::optional<std::wstring> value;
    std::wstring buffer(64, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            break;
        if (length < buffer.size()) {
            buffer.resize(length);
            value = std::move(buffer);
            break;
        }
        buffer.assign(length, L'\0');  // the size needed, the terminator counted
    }
    ::SetLastError(kept);
    return value;
}

}  // namespace platform::win32
