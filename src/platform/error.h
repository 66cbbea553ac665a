// Per-thread last-error code, as Win32 keeps it. Here the codes are errno values;
// the few codes that callers branch on have names of their own.
#pragma once

#include <cstdint>

namespace platform {

using ErrorCode = std::uint32_t;

extern const ErrorCode kErrorSuccess;
extern const ErrorCode kErrorAlreadyExists;
extern const ErrorCode kErrorFileNotFound;
extern const ErrorCode kErrorPathNotFound;
extern const ErrorCode kErrorBufferOverflow;
extern const ErrorCode kErrorAccessDenied;
extern const ErrorCode kErrorInvalidParameter;

ErrorCode GetLastError();
void SetLastError(ErrorCode code);

// Records the calling thread's errno as the last error and returns it.
ErrorCode SetLastErrorFromErrno();

}  // namespace platform
