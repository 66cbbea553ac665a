#include "platform/handle.h"

#include "platform/win32/handle.h"

namespace platform {

void Handle::Close() {
    if (IsOpen()) {
        ::CloseHandle(win32::Get(*this));
        value_ = kClosed;
    }
}

}  // namespace platform
