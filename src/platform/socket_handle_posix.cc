#include "platform/socket_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

std::optional<std::string> SocketPeerAddress(std::intptr_t socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) !=
        0) {
        SetLastError(errno, "getpeername", {});
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(address.ss_family, bytes, text, sizeof(text)) == nullptr) {
        SetLastError(EAFNOSUPPORT, "inet_ntop", {});
        return std::nullopt;
    }
    return std::string(text);
}

void ShutdownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace platform
