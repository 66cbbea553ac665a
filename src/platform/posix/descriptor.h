// The POSIX side's view of a platform::Handle: a file descriptor, -1 when closed.
#pragma once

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

}  // namespace posix
}  // namespace platform
