// The Win32 side's view of a platform::Handle: a kernel object's HANDLE, closed with CloseHandle.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/win32/windows.h"

namespace platform {

struct HandleValue {
    static HANDLE Get(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.value_); }
    static Handle Adopt(HANDLE value) {
        Handle handle;
        if (value != nullptr && value != INVALID_HANDLE_VALUE)
            handle.value_ = reinterpret_cast<std::intptr_t>(value);
        return handle;
    }
    // Closes the handle without closing its object: for objects that another call closes
    // (a socket's closesocket).
    static void Forget(Handle& handle) { handle.value_ = Handle::kClosed; }
};

namespace win32 {

// The open object's HANDLE; INVALID_HANDLE_VALUE when closed.
inline HANDLE Get(const Handle& handle) {
    return HandleValue::Get(handle);
}
// Takes over an open HANDLE. Both of the values by which Win32 calls report a failure (null and
// INVALID_HANDLE_VALUE) give a closed handle, so a pseudo-handle such as GetCurrentProcess()'s
// must never be adopted.
inline Handle Adopt(HANDLE value) {
    return HandleValue::Adopt(value);
}

}  // namespace win32
}  // namespace platform
