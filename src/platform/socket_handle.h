// Connected TCP sockets that a library made and owns, known by their native value (a SOCKET on
// Windows, a descriptor on POSIX): what a server built on that library asks of them beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The numeric address of the other end ("127.0.0.2", "::1"); empty, with the last error set,
// when the socket has none.
std::optional<std::string> SocketPeerAddress(std::intptr_t socket);

// Ends both directions: a thread of the owner that waits on the socket or reads from it returns
// at once. The handle stays open, so that no reused handle is hit; its owner closes it.
void ShutdownSocket(std::intptr_t socket);

// The options of a listening socket before it is bound: a restarted server may bind its port
// while connections of its predecessor linger, but a second listener on a port in use is
// refused (the port is not shared between listeners).
void SetListenSocketOptions(std::intptr_t socket);

// Whether a listening TCP socket with those options could be bound to the numeric IPv4 address and
// port just now; the socket is closed again at once. False with the last error set (e.g. the
// address is in use): the reason of a server whose library failed to bind and kept the reason to
// itself.
bool CanBindTcp(std::string_view address, std::uint16_t port);

}  // namespace platform
