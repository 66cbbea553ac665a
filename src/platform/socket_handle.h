// Connected TCP sockets that a library made and owns, known by their native value (a SOCKET on
// Windows, a descriptor on POSIX): what a server built on that library asks of them beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The numeric address of the other end ("127.0.0.2", "::1"); empty, with the last error set,
// when the socket has none.
std::optional<std::string> SocketPeerAddress(std::intptr_t socket);

// Ends both directions: a thread of the owner that waits on the socket or reads from it returns
// at once. The handle stays open, so that no reused handle is hit; its owner closes it.
void ShutdownSocket(std::intptr_t socket);

}  // namespace platform
