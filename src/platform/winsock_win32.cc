#include "platform/win32/winsock.h"

#include <winsock2.h>

#include "platform/error.h"
#include "platform/win32/handle.h"

namespace platform::win32 {

bool EnsureWinsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        SetLastError(static_cast<ErrorCode>(started), "WSAStartup", {});
    return started == 0;
}

std::uintptr_t Socket(const Handle& handle) {
    return handle.IsOpen() ? reinterpret_cast<std::uintptr_t>(Get(handle)) : INVALID_SOCKET;
}

Handle AdoptSocket(std::uintptr_t socket) {
    return socket == INVALID_SOCKET ? Handle() : Adopt(reinterpret_cast<HANDLE>(socket));
}

void CloseSocket(Handle& handle) {
    if (!handle.IsOpen())
        return;
    ::closesocket(Socket(handle));
    HandleValue::Forget(handle);
}

}  // namespace platform::win32
