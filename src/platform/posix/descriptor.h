// The POSIX side's view of a platform::Handle: a file descriptor, -1 when closed.
#pragma once

#include <string>
#include <string_view>

#include "platform/handle.h"

namespace platform {

struct HandleValue {
    static int Descriptor(const Handle& handle) { return static_cast<int>(handle.value_); }
    static Handle Adopt(int descriptor) {
        Handle handle;
        handle.value_ = descriptor < 0 ? Handle::kClosed : descriptor;
        return handle;
    }
};

namespace posix {

inline int Descriptor(const Handle& handle) {
    return HandleValue::Descriptor(handle);
}
// Takes over an open descriptor; a negative one gives a closed handle.
inline Handle Adopt(int descriptor) {
    return HandleValue::Adopt(descriptor);
}

// A name of an open descriptor of this process that reaches its file itself, for calls that take
// a path only.
inline std::string ProcFdPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Whether the open descriptor is a regular file, and with single_name one without a second name
// elsewhere; false otherwise, with the last error set: kErrorAccessDenied with the call "open"
// and path, or the code of fstat. Allocates nothing.
bool IsRegularFile(int descriptor, std::wstring_view path, bool single_name = false);
// Opens path (UTF-8) with flags, refusing what is not a regular file itself: a link at the path,
// a folder, a pipe (whose open does not wait for a writer) or a device, and with single_name a
// file with a second name. A closed handle on failure, with the last error set (that of open
// with the call "open", or as IsRegularFile).
Handle OpenRegular(const std::string& path, int flags, bool single_name = false);

}  // namespace posix
}  // namespace platform
