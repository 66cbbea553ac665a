// The POSIX side's record of a failed system call: errno becomes the last error, together with
// the call's name and the path it was given.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform::posix {

// Both return the code recorded.
ErrorCode RecordErrno(const char* call, std::wstring_view path = {});
ErrorCode RecordErrno(const char* call, std::string_view utf8_path);

}  // namespace platform::posix
