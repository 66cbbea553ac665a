#include "platform/inet_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/socket_handle.h"
#if defined(_WIN32)
#include "platform/win32/winsock.h"
#else
#include "platform/posix/descriptor.h"
#endif

namespace {

using platform::InetSocket;

constexpr const char* kLoopback = "127.0.0.1";

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The native value of a socket, as a library that owns one knows it.
std::intptr_t Native(const InetSocket& socket) {
#if defined(_WIN32)
    return static_cast<std::intptr_t>(platform::win32::Socket(socket.handle()));
#else
    return platform::posix::Descriptor(socket.handle());
#endif
}

TEST(InetSocketTest, UdpDatagramsArriveWholeOrMarkedCut) {
    InetSocket receiver = InetSocket::BindUdp(kLoopback, 0);
    ASSERT_TRUE(receiver.IsOpen());
    const std::uint16_t port = receiver.LocalPort();
    ASSERT_NE(port, 0);

    struct Case {
        std::string datagram;
        std::size_t room;
        std::size_t kept;
        bool truncated;
    };
    for (const Case& c : {Case{"knock", 64, 5, false}, Case{"a longer knock", 4, 4, true},
                          Case{"after the cut one", 64, 17, false}}) {
        SCOPED_TRACE(c.datagram);
        ASSERT_TRUE(platform::SendUdpDatagram(kLoopback, port, Bytes(c.datagram)));
        ASSERT_TRUE(receiver.WaitReadable(30000));
        std::vector<std::uint8_t> buffer(c.room);
        std::string from;
        bool truncated = !c.truncated;
        auto got = receiver.ReceiveFrom(buffer, &from, &truncated);
        ASSERT_TRUE(got) << platform::GetLastError();
        EXPECT_EQ(*got, c.kept);
        EXPECT_EQ(truncated, c.truncated);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*got)),
                  c.datagram.substr(0, c.kept));
        EXPECT_EQ(from, kLoopback);
    }
    EXPECT_FALSE(receiver.WaitReadable(0)) << "nothing more came";
}

TEST(InetSocketTest, TcpConnectionsCarryBytesAndEndOnShutdown) {
    InetSocket listener = InetSocket::ListenTcp(kLoopback, 0);
    ASSERT_TRUE(listener.IsOpen());
    InetSocket udp = InetSocket::BindUdp(kLoopback, 0);
    ASSERT_TRUE(udp.IsOpen());
    EXPECT_FALSE(platform::CanBindTcp(kLoopback, listener.LocalPort())) << "the port is taken";

    InetSocket client = InetSocket::ConnectTcp(kLoopback, listener.LocalPort(), 30000);
    ASSERT_TRUE(client.IsOpen()) << platform::GetLastError();
    const std::array<const InetSocket*, 2> sockets = {&udp, &listener};
    EXPECT_EQ(platform::WaitAnyReadable(sockets, 30000), 1) << "the connection is waiting";
    std::string from;
    InetSocket served = listener.Accept(&from);
    ASSERT_TRUE(served.IsOpen());
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(platform::SocketPeerAddress(Native(served)), kLoopback);

    ASSERT_TRUE(client.SendAll(Bytes("hello, gateway")));
    std::array<std::uint8_t, 5> head{};
    bool more = false;
    auto got = served.ReceiveWithin(head, 30000, &more);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, head.size());
    EXPECT_TRUE(more) << "the client sent past the buffer";

    // A reader that waits on the connection returns when its owner ends it.
    std::thread reader([&] {
        std::array<std::uint8_t, 64> rest{};
        bool past = false;
        EXPECT_TRUE(client.ReceiveWithin(rest, 30000, &past));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::ShutdownSocket(Native(served));
    reader.join();
    EXPECT_TRUE(client.WaitReadable(30000)) << "the end is readable";

    const std::uint16_t port = listener.LocalPort();
    listener.Close();
    served.Close();
    client.Close();
    EXPECT_TRUE(platform::CanBindTcp(kLoopback, port)) << "a closed listener's port is free";
}

TEST(InetSocketTest, ARefusedConnectionFailsAtOnce) {
    std::uint16_t port;
    {
        InetSocket listener = InetSocket::ListenTcp(kLoopback, 0);
        ASSERT_TRUE(listener.IsOpen());
        port = listener.LocalPort();
    }
    EXPECT_FALSE(InetSocket::ConnectTcp(kLoopback, port, 120000).IsOpen());
    EXPECT_NE(platform::GetLastError(), platform::kErrorTimeout) << "refused, not timed out";
    EXPECT_FALSE(InetSocket::ConnectTcp("not an address", port, 1000).IsOpen());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

TEST(InetSocketTest, EchoRequestsCarryTheirPayload) {
    InetSocket listener = InetSocket::ListenIcmpEcho();
    if (!listener.IsOpen()) {
        ASSERT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
        GTEST_SKIP() << "raw sockets are not allowed here";
    }
    const std::vector<std::uint8_t> payload = Bytes("icmp knock payload");
    ASSERT_TRUE(platform::SendIcmpEcho(kLoopback, payload, 0x4b5a, 1)) << platform::GetLastError();
    for (int tries = 0; tries < 100; ++tries) {
        ASSERT_TRUE(listener.WaitReadable(30000));
        std::vector<std::uint8_t> buffer(256);
        std::string from;
        bool truncated = true;
        auto got = listener.ReceiveFrom(buffer, &from, &truncated);
        if (!got) {
            ASSERT_EQ(platform::GetLastError(), platform::kErrorTimeout) << "only other messages";
            continue;
        }
        buffer.resize(*got);
        if (buffer != payload)
            continue;  // someone else's echo request
        EXPECT_FALSE(truncated);
        EXPECT_EQ(from, kLoopback);
        return;
    }
    ADD_FAILURE() << "the echo request never came";
}

}  // namespace
