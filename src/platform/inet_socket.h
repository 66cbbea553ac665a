// IPv4 sockets for knocks: UDP datagrams, short TCP connections and ICMP echo requests, on the
// sending side (the SPA SDK) and the receiving side (the gateway). Addresses are dotted IPv4
// text. An InetSocket owns its handle; every failure sets the last error with the failing call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/handle.h"

namespace platform {

class InetSocket {
  public:
    InetSocket() = default;
    ~InetSocket() { Close(); }
    InetSocket(InetSocket&& other) noexcept = default;
    InetSocket& operator=(InetSocket&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::move(other.handle_);
            icmp_ = other.icmp_;
        }
        return *this;
    }

    // A UDP socket bound to address:port (0 picks a free port).
    static InetSocket BindUdp(const std::string& address, std::uint16_t port);
    // A TCP socket listening on address:port (0 picks a free port).
    static InetSocket ListenTcp(const std::string& address, std::uint16_t port);
    // A TCP connection to address:port, made within timeout_ms.
    static InetSocket ConnectTcp(const std::string& address, std::uint16_t port,
                                 std::uint32_t timeout_ms);
    // A raw socket that receives the ICMP echo requests that reach this host; fails with
    // kErrorAccessDenied where raw sockets are not allowed.
    static InetSocket ListenIcmpEcho();

    // The port the socket is bound to; 0 when it has none.
    std::uint16_t LocalPort() const;

    // One datagram of at most buffer.size() bytes (a longer one is cut; *truncated tells). For a
    // socket from ListenIcmpEcho: the payload of one echo request, other ICMP messages are
    // skipped, and when only such messages were waiting the call fails with kErrorTimeout
    // rather than blocking. *from gets the sender's address.
    std::optional<std::size_t> ReceiveFrom(std::span<std::uint8_t> buffer, std::string* from,
                                           bool* truncated);
    // The next connection of a listening socket; *from gets its address. Closed on failure.
    InetSocket Accept(std::string* from);
    // Reads until buffer is full, the peer closes, or timeout_ms passed since the call; the
    // bytes read, empty on failure. *more tells whether the peer sent past the buffer.
    std::optional<std::size_t> ReceiveWithin(std::span<std::uint8_t> buffer,
                                             std::uint32_t timeout_ms, bool* more);
    bool SendAll(std::span<const std::uint8_t> bytes);

    // Waits until data or a connection is there, at most timeout_ms; false on timeout.
    bool WaitReadable(std::uint32_t timeout_ms) const;

    // Closes the socket as its system closes sockets; a closed one stays closed.
    void Close();
    bool IsOpen() const { return handle_.IsOpen(); }
    const Handle& handle() const { return handle_; }

  private:
    explicit InetSocket(Handle handle, bool icmp = false)
        : handle_(std::move(handle)), icmp_(icmp) {}

    Handle handle_;
    bool icmp_ = false;
};

// Sends bytes as one UDP datagram to address:port.
bool SendUdpDatagram(const std::string& address, std::uint16_t port,
                     std::span<const std::uint8_t> bytes);
// Sends one ICMP echo request to address with bytes as its payload; fails with
// kErrorAccessDenied where raw sockets are not allowed.
bool SendIcmpEcho(const std::string& address, std::span<const std::uint8_t> bytes,
                  std::uint16_t identifier, std::uint16_t sequence);

// Of the open sockets given, the index of one that is readable within timeout_ms; -1 on timeout
// or failure.
int WaitAnyReadable(std::span<const InetSocket* const> sockets, std::uint32_t timeout_ms);

}  // namespace platform
