// Profile files on Win32: kernel32's own private-profile functions, behind the layer's bounds
// (the caller's buffer size, text that is not NUL-terminated) and its guard: a folder, a link or
// any other reparse point, or a device at the path is never read or written through.
#include "platform/profile.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/error.h"
#include "platform/win32/errors.h"
#include "platform/windows_names.h"

namespace platform {
namespace {

// The largest buffer the system's functions take.
constexpr std::size_t kMaxBufferChars = std::numeric_limits<DWORD>::max();

// Whether what lies at the path is a regular file or nothing; false for anything else.
bool IsFileOrMissing(const std::wstring& path) {
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\GLOBALROOT"))
        return false;  // a device
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

std::wstring ReadProfileString(const std::wstring& path, std::wstring_view section,
                               std::wstring_view key, std::wstring_view default_value,
                               std::size_t buffer_chars) {
    if (buffer_chars == 0)
        return {};
    buffer_chars = std::min(buffer_chars, kMaxBufferChars);
    const std::wstring fallback(default_value);
    std::vector<wchar_t> buffer(buffer_chars);
    if (!IsFileOrMissing(path)) {
        // As for a missing file: the default, within the buffer.
        return fallback.substr(0, buffer_chars - 1);
    }
    const DWORD length = ::GetPrivateProfileStringW(
        std::wstring(section).c_str(), std::wstring(key).c_str(), fallback.c_str(), buffer.data(),
        static_cast<DWORD>(buffer_chars), path.c_str());
    return std::wstring(buffer.data(), length);
}

std::uint32_t ReadProfileInt(const std::wstring& path, std::wstring_view section,
                             std::wstring_view key, std::int32_t default_value) {
    if (!IsFileOrMissing(path))
        return static_cast<std::uint32_t>(default_value);
    return ::GetPrivateProfileIntW(std::wstring(section).c_str(), std::wstring(key).c_str(),
                                   default_value, path.c_str());
}

bool WriteProfileValue(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view value) {
    if (!IsFileOrMissing(path)) {
        SetLastError(kErrorAccessDenied, "WritePrivateProfileStringW", path);
        return false;
    }
    if (!::WritePrivateProfileStringW(std::wstring(section).c_str(), std::wstring(key).c_str(),
                                      std::wstring(value).c_str(), path.c_str())) {
        win32::RecordLastError("WritePrivateProfileStringW", path);
        return false;
    }
    return true;
}

}  // namespace platform
