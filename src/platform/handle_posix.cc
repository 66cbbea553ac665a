#include "platform/handle.h"

#include <unistd.h>

#include "platform/posix/descriptor.h"

namespace platform {

void Handle::Close() {
    if (IsOpen()) {
        // Not retried on EINTR: Linux has released the descriptor either way.
        ::close(posix::Descriptor(*this));
        value_ = kClosed;
    }
}

}  // namespace platform
