// Winsock as the Win32 side of the layer uses it: started once per module, and the SOCKET that a
// platform::Handle holds. A socket is closed with closesocket, never CloseHandle (a socket of a
// layered provider is no kernel handle). Declared without <winsock2.h>, which must come before
// <windows.h> in any unit that needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/handle.h"

namespace platform::win32 {

// Starts Winsock the first time it is asked (it stays started until the process ends); false,
// with the last error, when it cannot be started.
bool EnsureWinsock();

// The SOCKET that handle holds (INVALID_SOCKET when closed), and the handle of a SOCKET.
std::uintptr_t Socket(const Handle& handle);
Handle AdoptSocket(std::uintptr_t socket);

// The numeric text of a socket address of size bytes ("127.0.0.1", "::1"); empty, with the last
// error, when it has none.
std::optional<std::string> NumericHost(const void* address, int size);

// Closes the socket that handle holds with closesocket; the handle is closed afterwards.
void CloseSocket(Handle& handle);

}  // namespace platform::win32
