// The Win32 side's record of a failed system call: GetLastError's code becomes the layer's last
// error, together with the call's name and the path it was given.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform::win32 {

// Both read GetLastError before anything else can change it, and return the code recorded.
ErrorCode RecordLastError(const char* call, std::wstring_view path = {});
ErrorCode RecordLastError(const char* call, std::string_view utf8_path);

}  // namespace platform::win32
