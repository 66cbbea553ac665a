// IPv4 sockets on POSIX. ICMP goes through raw sockets (root or CAP_NET_RAW); the kernel answers
// the echo requests itself, the receiving side only reads them.
#include "platform/inet_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/icmp_echo.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errors.h"
#include "platform/socket_handle.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIcmpPacket = 65536;

bool MakeAddress(const std::string& address, std::uint16_t port, sockaddr_in* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) != 1) {
        SetLastError(kErrorInvalidParameter, "inet_pton", {});
        return false;
    }
    return true;
}

std::string AddressText(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

Handle NewSocket(int type, int protocol) {
    Handle socket = posix::Adopt(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
    if (!socket.IsOpen()) {
        if (errno == EPERM || errno == EACCES)
            SetLastError(kErrorAccessDenied, "socket", {});
        else
            posix::RecordErrno("socket");
    }
    return socket;
}

bool Bind(const Handle& socket, const std::string& address, std::uint16_t port) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return false;
    SetListenSocketOptions(posix::Descriptor(socket));
    if (::bind(posix::Descriptor(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) !=
        0) {
        posix::RecordErrno("bind");
        return false;
    }
    return true;
}

int PollFor(int fd, short events, int timeout_ms) {
    pollfd entry = {fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        posix::RecordErrno("poll");
    return ready;
}

std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

InetSocket InetSocket::BindUdp(const std::string& address, std::uint16_t port) {
    Handle socket = NewSocket(SOCK_DGRAM, 0);
    if (!socket.IsOpen() || !Bind(socket, address, port))
        return {};
    return InetSocket(std::move(socket));
}

InetSocket InetSocket::ListenTcp(const std::string& address, std::uint16_t port) {
    Handle socket = NewSocket(SOCK_STREAM, 0);
    if (!socket.IsOpen() || !Bind(socket, address, port))
        return {};
    if (::listen(posix::Descriptor(socket), SOMAXCONN) != 0) {
        posix::RecordErrno("listen");
        return {};
    }
    return InetSocket(std::move(socket));
}

InetSocket InetSocket::ConnectTcp(const std::string& address, std::uint16_t port,
                                  std::uint32_t timeout_ms) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return {};
    Handle socket = NewSocket(SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!socket.IsOpen())
        return {};
    const int fd = posix::Descriptor(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) {
            posix::RecordErrno("connect");
            return {};
        }
        const int ready = PollFor(fd, POLLOUT, static_cast<int>(timeout_ms));
        if (ready == 0)
            SetLastError(kErrorTimeout, "connect", {});
        int error = 0;
        socklen_t size = sizeof(error);
        if (ready <= 0)
            return {};
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            errno = error;
            posix::RecordErrno("connect");
            return {};
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return InetSocket(std::move(socket));
}

InetSocket InetSocket::ListenIcmpEcho() {
    Handle socket = NewSocket(SOCK_RAW, IPPROTO_ICMP);
    if (!socket.IsOpen())
        return {};
    return InetSocket(std::move(socket), true);
}

void InetSocket::Close() {
    handle_.Close();
}

std::uint16_t InetSocket::LocalPort() const {
    sockaddr_in addr{};
    socklen_t size = sizeof(addr);
    if (::getsockname(posix::Descriptor(handle_), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::optional<std::size_t> InetSocket::ReceiveFrom(std::span<std::uint8_t> buffer,
                                                   std::string* from, bool* truncated) {
    const int fd = posix::Descriptor(handle_);
    for (;;) {
        sockaddr_in addr{};
        socklen_t size = sizeof(addr);
        if (!icmp_) {
            const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                           reinterpret_cast<sockaddr*>(&addr), &size);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                posix::RecordErrno("recvfrom");
                return std::nullopt;
            }
            *from = AddressText(addr);
            *truncated = static_cast<std::size_t>(got) > buffer.size();
            return std::min(static_cast<std::size_t>(got), buffer.size());
        }
        // Messages other than echo requests are skipped without waiting for more, so that a
        // reader woken by one of them does not block.
        std::vector<std::uint8_t> packet(kMaxIcmpPacket);
        const ssize_t got = ::recvfrom(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&addr), &size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                SetLastError(kErrorTimeout, "recvfrom", {});
            else
                posix::RecordErrno("recvfrom");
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
    socklen_t size = sizeof(addr);
    int fd;
    do {
        fd = ::accept4(posix::Descriptor(handle_), reinterpret_cast<sockaddr*>(&addr), &size,
                       SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        posix::RecordErrno("accept");
        return {};
    }
    *from = AddressText(addr);
    return InetSocket(posix::Adopt(fd));
}

std::optional<std::size_t> InetSocket::ReceiveWithin(std::span<std::uint8_t> buffer,
                                                     std::uint32_t timeout_ms, bool* more) {
    const int fd = posix::Descriptor(handle_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t have = 0;
    *more = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = PollFor(fd, POLLIN, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0)
            return std::nullopt;
        if (ready == 0)
            return have;
        std::uint8_t spare;
        const bool full = have == buffer.size();
        const ssize_t got = full ? ::recv(fd, &spare, 1, 0)
                                 : ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            posix::RecordErrno("recv");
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
        const ssize_t done = ::send(posix::Descriptor(handle_), bytes.data() + sent,
                                    bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            posix::RecordErrno("send");
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

bool InetSocket::WaitReadable(std::uint32_t timeout_ms) const {
    return PollFor(posix::Descriptor(handle_), POLLIN, static_cast<int>(timeout_ms)) > 0;
}

bool SendUdpDatagram(const std::string& address, std::uint16_t port,
                     std::span<const std::uint8_t> bytes) {
    sockaddr_in addr;
    if (!MakeAddress(address, port, &addr))
        return false;
    Handle socket = NewSocket(SOCK_DGRAM, 0);
    if (!socket.IsOpen())
        return false;
    if (::sendto(posix::Descriptor(socket), bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        posix::RecordErrno("sendto");
        return false;
    }
    return true;
}

bool SendIcmpEcho(const std::string& address, std::span<const std::uint8_t> bytes,
                  std::uint16_t identifier, std::uint16_t sequence) {
    sockaddr_in addr;
    if (!MakeAddress(address, 0, &addr))
        return false;
    Handle socket = NewSocket(SOCK_RAW, IPPROTO_ICMP);
    if (!socket.IsOpen())
        return false;
    // The echo header (type, code, checksum, identifier, sequence), then the payload.
    std::vector<std::uint8_t> message = {ICMP_ECHO,
                                         0,
                                         0,
                                         0,
                                         static_cast<std::uint8_t>(identifier >> 8),
                                         static_cast<std::uint8_t>(identifier),
                                         static_cast<std::uint8_t>(sequence >> 8),
                                         static_cast<std::uint8_t>(sequence)};
    message.insert(message.end(), bytes.begin(), bytes.end());
    const std::uint16_t sum = Checksum(message.data(), message.size());
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    if (::sendto(posix::Descriptor(socket), message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        posix::RecordErrno("sendto");
        return false;
    }
    return true;
}

int WaitAnyReadable(std::span<const InetSocket* const> sockets, std::uint32_t timeout_ms) {
    std::vector<pollfd> entries;
    for (const InetSocket* socket : sockets)
        entries.push_back({posix::Descriptor(socket->handle()), POLLIN, 0});
    int ready;
    do {
        ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout_ms));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents != 0)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace platform
