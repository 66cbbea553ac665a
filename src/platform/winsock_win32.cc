#include "platform/win32/winsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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

std::optional<std::string> NumericHost(const void* address, int size) {
    char text[NI_MAXHOST] = {};
    const int failed = ::getnameinfo(static_cast<const sockaddr*>(address), size, text,
                                     sizeof(text), nullptr, 0, NI_NUMERICHOST);
    if (failed != 0) {
        SetLastError(static_cast<ErrorCode>(failed), "getnameinfo", {});
        return std::nullopt;
    }
    return std::string(text);
}

void CloseSocket(Handle& handle) {
    if (!handle.IsOpen())
        return;
    ::closesocket(Socket(handle));
    HandleValue::Forget(handle);
}

}  // namespace platform::win32
