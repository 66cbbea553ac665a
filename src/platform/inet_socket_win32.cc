// IPv4 sockets on Win32 (Winsock 2). Echo requests are sent with IcmpSendEcho, which needs no
// privilege where a raw socket needs an administrator: the system picks the request's identifier
// and sequence (a receiver reads only the payload), and the call does not wait for the answer.
// Receiving echo requests takes a raw socket, for administrators only (kErrorAccessDenied
// otherwise); the IPv4 header comes with each packet, as on POSIX.
#include "platform/inet_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <mswsock.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/icmp_echo.h"
#include "platform/socket_handle.h"
#include "platform/win32/errors.h"
#include "platform/win32/winsock.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::Socket;

constexpr std::size_t kMaxIcmpPacket = 65536;

// The address in its socket form; false (kErrorInvalidParameter) unless it is dotted IPv4 text.
bool MakeAddress(const std::string& address, std::uint16_t port, sockaddr_in* addr) {
    *addr = sockaddr_in{AF_INET, htons(port), {}, {}};
    const bool numeric = ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) == 1;
    if (!numeric)
        SetLastError(kErrorInvalidParameter, "inet_pton", {});
    return numeric;
}

std::string AddressText(const sockaddr_in& addr) {
    return win32::NumericHost(&addr, sizeof(addr)).value_or(std::string());
}

Handle NewSocket(int type, int protocol) {
    if (!win32::EnsureWinsock())
        return {};
    // Not inherited by children, as on POSIX.
    Handle socket = win32::AdoptSocket(::WSASocketW(
        AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.IsOpen()) {
        if (win32::RecordLastError("WSASocket") == WSAEACCES)
            SetLastError(kErrorAccessDenied, "WSASocket", {});
    }
    return socket;
}

bool Bind(const Handle& socket, const std::string& address, std::uint16_t port) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return false;
    SetListenSocketOptions(static_cast<std::intptr_t>(Socket(socket)));
    if (::bind(Socket(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        win32::RecordLastError("bind");
        return false;
    }
    return true;
}

// 1 when readable (or writable for POLLWRNORM), 0 on timeout, -1 on failure.
int PollFor(SOCKET socket, short events, DWORD timeout_ms) {
    WSAPOLLFD entry = {socket, events, 0};
    const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(timeout_ms));
    if (ready < 0)
        win32::RecordLastError("WSAPoll");
    return ready;
}

void SetBlocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
}

DWORD MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

}  // namespace

InetSocket InetSocket::BindUdp(const std::string& address, std::uint16_t port) {
    Handle socket = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (!socket.IsOpen() || !Bind(socket, address, port))
        return {};
    // A datagram that the peer's port refused must not fail the next receive.
    BOOL report = FALSE;
    DWORD ignored = 0;
    ::WSAIoctl(Socket(socket), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &ignored,
               nullptr, nullptr);
    return InetSocket(std::move(socket));
}

InetSocket InetSocket::ListenTcp(const std::string& address, std::uint16_t port) {
    Handle socket = NewSocket(SOCK_STREAM, IPPROTO_TCP);
    if (!socket.IsOpen() || !Bind(socket, address, port))
        return {};
    if (::listen(Socket(socket), SOMAXCONN) != 0) {
        win32::RecordLastError("listen");
        return {};
    }
    return InetSocket(std::move(socket));
}

InetSocket InetSocket::ConnectTcp(const std::string& address, std::uint16_t port,
                                  std::uint32_t timeout_ms) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return {};
    InetSocket connection(NewSocket(SOCK_STREAM, IPPROTO_TCP));
    if (!connection.IsOpen())
        return {};
    const SOCKET socket = Socket(connection.handle_);
    SetBlocking(socket, false);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            win32::RecordLastError("connect");
            return {};
        }
        // select, not WSAPoll: a refused connection shows in the exception set, which WSAPoll of
        // some Windows versions never reports.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval limit = {static_cast<long>(timeout_ms / 1000),
                         static_cast<long>(timeout_ms % 1000 * 1000)};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready < 0) {
            win32::RecordLastError("select");
            return {};
        }
        if (ready == 0) {
            SetLastError(kErrorTimeout, "connect", {});
            return {};
        }
        int error = 0;
        int size = sizeof(error);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
                0 ||
            error != 0 || !FD_ISSET(socket, &writable)) {
            SetLastError(error != 0 ? static_cast<ErrorCode>(error) : WSAECONNREFUSED, "connect",
                         {});
            return {};
        }
    }
    SetBlocking(socket, true);
    return connection;
}

InetSocket InetSocket::ListenIcmpEcho() {
    Handle socket = NewSocket(SOCK_RAW, IPPROTO_ICMP);
    if (!socket.IsOpen())
        return {};
    // A raw socket of Windows receives nothing until it is bound.
    if (!Bind(socket, "0.0.0.0", 0))
        return {};
    return InetSocket(std::move(socket), true);
}

void InetSocket::Close() {
    win32::CloseSocket(handle_);
}

std::uint16_t InetSocket::LocalPort() const {
    sockaddr_in addr{};
    int size = sizeof(addr);
    if (::getsockname(Socket(handle_), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::optional<std::size_t> InetSocket::ReceiveFrom(std::span<std::uint8_t> buffer,
                                                   std::string* from, bool* truncated) {
    const SOCKET socket = Socket(handle_);
    for (;;) {
        sockaddr_in addr{};
        int size = sizeof(addr);
        if (!icmp_) {
            const int got = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()),
                                       static_cast<int>(buffer.size()), 0,
                                       reinterpret_cast<sockaddr*>(&addr), &size);
            // A longer datagram fills the buffer and reports WSAEMSGSIZE; the rest is gone.
            if (got < 0 && ::WSAGetLastError() != WSAEMSGSIZE) {
                win32::RecordLastError("recvfrom");
                return std::nullopt;
            }
            *from = AddressText(addr);
            *truncated = got < 0;
            return got < 0 ? buffer.size() : static_cast<std::size_t>(got);
        }
        // Messages other than echo requests are skipped without waiting for more, so that a
        // reader woken by one of them does not block.
        if (PollFor(socket, POLLRDNORM, 0) <= 0) {
            SetLastError(kErrorTimeout, "recvfrom", {});
            return std::nullopt;
        }
        std::vector<std::uint8_t> packet(kMaxIcmpPacket);
        const int got = ::recvfrom(socket, reinterpret_cast<char*>(packet.data()),
                                   static_cast<int>(packet.size()), 0,
                                   reinterpret_cast<sockaddr*>(&addr), &size);
        if (got < 0) {
            win32::RecordLastError("recvfrom");
            return std::nullopt;
        }
        const std::optional<std::size_t> kept = CopyEchoRequestPayload(
            std::span(packet.data(), static_cast<std::size_t>(got)), buffer, truncated);
        if (!kept)
            continue;
        *from = AddressText(addr);
        return kept;
    }
}

InetSocket InetSocket::Accept(std::string* from) {
    sockaddr_in addr{};
    int size = sizeof(addr);
    Handle connection =
        win32::AdoptSocket(::accept(Socket(handle_), reinterpret_cast<sockaddr*>(&addr), &size));
    if (!connection.IsOpen()) {
        win32::RecordLastError("accept");
        return {};
    }
    // An accepted socket takes its listener's inheritance; sockets stay with this process.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(Socket(connection)), HANDLE_FLAG_INHERIT, 0);
    *from = AddressText(addr);
    return InetSocket(std::move(connection));
}

std::optional<std::size_t> InetSocket::ReceiveWithin(std::span<std::uint8_t> buffer,
                                                     std::uint32_t timeout_ms, bool* more) {
    const SOCKET socket = Socket(handle_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t have = 0;
    *more = false;
    for (;;) {
        const int ready = PollFor(socket, POLLRDNORM, MillisecondsLeft(deadline));
        if (ready < 0)
            return std::nullopt;
        if (ready == 0)
            return have;
        char spare;
        const bool full = have == buffer.size();
        const int got = full ? ::recv(socket, &spare, 1, 0)
                             : ::recv(socket, reinterpret_cast<char*>(buffer.data() + have),
                                      static_cast<int>(buffer.size() - have), 0);
        if (got < 0) {
            win32::RecordLastError("recv");
            return std::nullopt;
        }
        if (got == 0)
            return have;
        if (full) {
            *more = true;
            return have;
        }
        have += static_cast<std::size_t>(got);
    }
}

bool InetSocket::SendAll(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int done =
            ::send(Socket(handle_), reinterpret_cast<const char*>(bytes.data() + sent),
                   static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 30)), 0);
        if (done < 0) {
            win32::RecordLastError("send");
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

bool InetSocket::WaitReadable(std::uint32_t timeout_ms) const {
    return PollFor(Socket(handle_), POLLRDNORM, timeout_ms) > 0;
}

bool SendUdpDatagram(const std::string& address, std::uint16_t port,
                     std::span<const std::uint8_t> bytes) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return false;
    InetSocket socket = InetSocket::BindUdp("0.0.0.0", 0);
    if (!socket.IsOpen())
        return false;
    if (::sendto(Socket(socket.handle()), reinterpret_cast<const char*>(bytes.data()),
                 static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&addr),
                 sizeof(addr)) < 0) {
        win32::RecordLastError("sendto");
        return false;
    }
    return true;
}

bool SendIcmpEcho(const std::string& address, std::span<const std::uint8_t> bytes, std::uint16_t,
                  std::uint16_t) {
    sockaddr_in addr;
    if (!MakeAddress(address, 0, &addr))
        return false;
    const HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) {
        win32::RecordLastError("IcmpCreateFile");
        return false;
    }
    // Room for one answer that echoes the payload, and its error information.
    std::vector<std::uint8_t> answer(sizeof(ICMP_ECHO_REPLY) + bytes.size() + 8 + 64);
    // The shortest wait: the request is sent either way, and its answer is of no interest.
    const DWORD answers =
        ::IcmpSendEcho(icmp, addr.sin_addr.s_addr, const_cast<std::uint8_t*>(bytes.data()),
                       static_cast<WORD>(bytes.size()), nullptr, answer.data(),
                       static_cast<DWORD>(answer.size()), 1);
    const DWORD error = answers == 0 ? ::GetLastError() : ERROR_SUCCESS;
    ::IcmpCloseHandle(icmp);
    if (answers == 0 && error != IP_REQ_TIMED_OUT) {
        SetLastError(error, "IcmpSendEcho", {});
        return false;
    }
    return true;
}

int WaitAnyReadable(std::span<const InetSocket* const> sockets, std::uint32_t timeout_ms) {
    std::vector<WSAPOLLFD> entries;
    for (const InetSocket* socket : sockets)
        entries.push_back({Socket(socket->handle()), POLLRDNORM, 0});
    const int ready =
        ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(timeout_ms));
    if (ready <= 0)
        return -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents != 0)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace platform
