#include "platform/error.h"

#include <cerrno>

namespace platform {

const ErrorCode kErrorSuccess = 0;
const ErrorCode kErrorAlreadyExists = EEXIST;
const ErrorCode kErrorFileNotFound = ENOENT;
const ErrorCode kErrorPathNotFound = ENOTDIR;
const ErrorCode kErrorBufferOverflow = ENOBUFS;
const ErrorCode kErrorAccessDenied = EACCES;
const ErrorCode kErrorInvalidParameter = EINVAL;

namespace {
thread_local ErrorCode t_lastError = 0;
}

ErrorCode GetLastError() {
    return t_lastError;
}

void SetLastError(ErrorCode code) {
    t_lastError = code;
}

ErrorCode SetLastErrorFromErrno() {
    t_lastError = static_cast<ErrorCode>(errno);
    return t_lastError;
}

}  // namespace platform
