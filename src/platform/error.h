// The calling thread's last error, as Win32 keeps it: the system's code of the latest failure,
// and, when a call of the layer failed in the system, which system call failed and which path it
// was given, so that a message can say "open ProgramData/x: Permission denied" instead of a bare
// number. The few codes that callers branch on have names of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using ErrorCode = std::uint32_t;

extern const ErrorCode kErrorSuccess;
extern const ErrorCode kErrorAlreadyExists;
extern const ErrorCode kErrorFileNotFound;
extern const ErrorCode kErrorPathNotFound;
extern const ErrorCode kErrorBufferOverflow;
extern const ErrorCode kErrorAccessDenied;
extern const ErrorCode kErrorInvalidParameter;
// A wait for another process's short step (a named object's creation) ran out of time.
extern const ErrorCode kErrorTimeout;

ErrorCode GetLastError();
// Sets the code; the failing call and path of an earlier error are forgotten.
void SetLastError(ErrorCode code);
// Sets the code together with the system call that failed and the path it was given (empty when
// there was none).
void SetLastError(ErrorCode code, std::string_view call, std::wstring_view path);

// The system call and the path of the last error; both empty when the last error came without.
// They are kept cut to kMaxErrorCall and kMaxErrorPath characters.
struct ErrorContext {
    std::string call;
    std::wstring path;
};
ErrorContext GetLastErrorContext();
inline constexpr std::size_t kMaxErrorCall = 31;
inline constexpr std::size_t kMaxErrorPath = 511;

// Runs the cleanup of a failure (a close, a removal) and then puts back the failure's last error
// with its call and path, which the cleanup may have overwritten.
template <typename Cleanup>
void KeepingLastError(Cleanup cleanup) {
    const ErrorCode code = GetLastError();
    const ErrorContext context = GetLastErrorContext();
    cleanup();
    SetLastError(code, context.call, context.path);
}

// The system's text for a code, e.g. "Permission denied".
std::wstring ErrorText(ErrorCode code);
// The last error in one line: "<call> <path>: <text>", "<call>: <text>" without a path, or the
// text alone without a call.
std::wstring DescribeLastError();

}  // namespace platform
