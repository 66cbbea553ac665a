// A kernel object's handle with one owner, which closes it.
#pragma once

#include <memory>

#include "platform/windows_names.h"

namespace platform::win32 {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// A second handle of an object that this process holds; null, with the system's last error, on
// failure.
inline OwnedHandle DuplicateOwned(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return OwnedHandle(copy);
}

}  // namespace platform::win32
