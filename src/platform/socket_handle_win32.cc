// Sockets that a library owns, on Win32: their native value is a SOCKET.
#include "platform/socket_handle.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/error.h"
#include "platform/win32/errors.h"
#include "platform/win32/winsock.h"

namespace platform {

std::optional<std::string> SocketPeerAddress(std::intptr_t socket) {
    sockaddr_storage address{};
    int size = sizeof(address);
    if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &size) !=
        0) {
        win32::RecordLastError("getpeername");
        return std::nullopt;
    }
    return win32::NumericHost(&address, size);
}

void ShutdownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void SetListenSocketOptions(std::intptr_t socket) {
    // Windows lets a port with lingering connections be bound without SO_REUSEADDR, whose meaning
    // there is that of SO_REUSEPORT (another socket could take the port over); exclusive use
    // refuses any second binder of the port.
    const BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof(yes));
}

bool CanBindTcp(std::string_view address, std::uint16_t port) {
    if (!win32::EnsureWinsock())
        return false;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (::inet_pton(AF_INET, std::string(address).c_str(), &bound.sin_addr) != 1) {
        SetLastError(kErrorInvalidParameter, "inet_pton", {});
        return false;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        win32::RecordLastError("socket");
        return false;
    }
    SetListenSocketOptions(static_cast<std::intptr_t>(socket));
    const bool bindable =
        ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) == 0;
    if (!bindable)
        win32::RecordLastError("bind");
    ::closesocket(socket);
    return bindable;
}

}  // namespace platform
