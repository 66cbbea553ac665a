// On Windows the codes are Win32 codes, and the thread's code is kernel32's own last error: every
// module of the process (each links its own copy of the layer) and every Win32 call see the
// same one, as on Windows they must. The text of a code is FormatMessageW's.
#include "platform/error.h"

#include <string>

#include "platform/error_code_store.h"
#include "platform/text.h"
#include "platform/win32/errors.h"
#include "platform/win32/windows.h"

namespace platform {

const ErrorCode kErrorSuccess = ERROR_SUCCESS;
const ErrorCode kErrorAlreadyExists = ERROR_ALREADY_EXISTS;
const ErrorCode kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const ErrorCode kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
// What GetComputerNameW reports for a buffer too small, which is what its callers branch on.
const ErrorCode kErrorBufferOverflow = ERROR_BUFFER_OVERFLOW;
const ErrorCode kErrorAccessDenied = ERROR_ACCESS_DENIED;
const ErrorCode kErrorInvalidParameter = ERROR_INVALID_PARAMETER;
// What a wait that ran out of time reports.
const ErrorCode kErrorTimeout = WAIT_TIMEOUT;

namespace error_code_store {

ErrorCode Load() {
    return ::GetLastError();
}

void Store(ErrorCode code) {
    ::SetLastError(code);
}

}  // namespace error_code_store

std::wstring ErrorText(ErrorCode code) {
    // Telling what an error means leaves the thread's last error as it was.
    const DWORD kept = ::GetLastError();
    wchar_t buffer[512];
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r'))
        --length;
    std::wstring text =
        length > 0 ? std::wstring(buffer, length) : L"Unknown error " + std::to_wstring(code);
    ::SetLastError(kept);
    return text;
}

namespace win32 {

ErrorCode RecordLastError(const char* call, std::wstring_view path) {
    const ErrorCode code = ::GetLastError();
    SetLastError(code, call, path);
    return code;
}

ErrorCode RecordLastError(const char* call, std::string_view utf8_path) {
    const ErrorCode code = ::GetLastError();
    SetLastError(code, call, Utf8ToWide(utf8_path));
    return code;
}

}  // namespace win32
}  // namespace platform
