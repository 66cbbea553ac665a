// On POSIX the codes are errno values, kept by the layer for each thread, and the text of a code
// is strerror's.
#include "platform/error.h"

#include <cerrno>
#include <cstring>

#include "platform/error_code_store.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {

const ErrorCode kErrorSuccess = 0;
const ErrorCode kErrorAlreadyExists = EEXIST;
const ErrorCode kErrorFileNotFound = ENOENT;
const ErrorCode kErrorPathNotFound = ENOTDIR;
const ErrorCode kErrorBufferOverflow = ENOBUFS;
const ErrorCode kErrorAccessDenied = EACCES;
const ErrorCode kErrorInvalidParameter = EINVAL;
const ErrorCode kErrorTimeout = ETIMEDOUT;

namespace {

thread_local ErrorCode t_code = 0;

}  // namespace

namespace error_code_store {

ErrorCode Load() {
    return t_code;
}

void Store(ErrorCode code) {
    t_code = code;
}

}  // namespace error_code_store

std::wstring ErrorText(ErrorCode code) {
    char buffer[256];
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    return AnsiToWide(::strerror_r(static_cast<int>(code), buffer, sizeof buffer));
}

namespace posix {

ErrorCode RecordErrno(const char* call, std::wstring_view path) {
    const auto code = static_cast<ErrorCode>(errno);
    SetLastError(code, call, path);
    return code;
}

ErrorCode RecordErrno(const char* call, std::string_view utf8_path) {
    const auto code = static_cast<ErrorCode>(errno);
    SetLastError(code, call, Utf8ToWide(utf8_path));
    return code;
}

}  // namespace posix
}  // namespace platform
