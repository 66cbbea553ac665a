#include "platform/socket_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

void SetListenSocketOptions(std::intptr_t socket) {
    // SO_REUSEADDR only: SO_REUSEPORT would let a second listener of the same account bind the
    // port and take a share of its connections.
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool CanBindTcp(std::string_view address, std::uint16_t port) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (::inet_pton(AF_INET, std::string(address).c_str(), &bound.sin_addr) != 1) {
        SetLastError(EINVAL, "inet_pton", {});
        return false;
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SetLastError(errno, "socket", {});
        return false;
    }
    SetListenSocketOptions(socket);
    const bool bindable =
        ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) == 0;
    if (!bindable)
        SetLastError(errno, "bind", {});
    ::close(socket);
    return bindable;
}

}  // namespace platform
