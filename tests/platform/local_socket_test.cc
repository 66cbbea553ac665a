#include "platform/local_socket.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

// A client in a process of its own: connects to argv[0], sends its process id and waits for the
// listener to close.
KZ_TEST_CHILD(local_socket_client) {
    if (argc != 1)
        return 1;
    platform::LocalSocket client = platform::LocalSocket::Connect(platform::Utf8ToWide(argv[0]));
    if (!client.IsOpen())
        return 2;
    const std::uint32_t pid = platform::CurrentProcessId();
    if (!client.SendAll(&pid, sizeof(pid)))
        return 3;
    char byte;
    return client.ReceiveAll(&byte, 1) || platform::GetLastError() != platform::kErrorSuccess ? 4
                                                                                              : 0;
}

using platform::LocalSocket;
using platform::WaitResult;

class LocalSocketTest : public ::testing::Test {
  protected:
    // Declared before path_ because members are initialised in this order, and path_ is built from
    // the machine root that is in force by then.
    kztest::TempMachineRoot root_;
    std::wstring path_ = platform::JoinPath(platform::MachineRoot(), L"test.sock");

    // A listener and one connection that it accepted.
    void ConnectPair() {
        listener_ = LocalSocket::Listen(path_);
        ASSERT_TRUE(listener_.IsOpen());
        client_ = LocalSocket::Connect(path_);
        ASSERT_TRUE(client_.IsOpen());
        server_ = listener_.Accept();
        ASSERT_TRUE(server_.IsOpen());
    }
    LocalSocket listener_, client_, server_;
};

TEST_F(LocalSocketTest, ConnectedPairCarriesBytesBothWaysAndKnowsItsPeer) {
    LocalSocket listener = LocalSocket::Listen(path_);
    ASSERT_TRUE(listener.IsOpen());
#if !defined(_WIN32)  // a pipe is no file on Windows; its security is its own case
    struct stat st;
    ASSERT_EQ(::stat((root_ / "test.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
#endif

    LocalSocket client = LocalSocket::Connect(path_);
    ASSERT_TRUE(client.IsOpen());
    EXPECT_EQ(listener.WaitReadable(30000), WaitResult::kReady) << "a connection is waiting";
    LocalSocket server = listener.Accept();
    ASSERT_TRUE(server.IsOpen());

    EXPECT_EQ(server.WaitReadable(0), WaitResult::kTimedOut);
    const std::string big(1 << 20, 'x');  // more than a socket buffer holds
    std::thread writer([&] { EXPECT_TRUE(client.SendAll(big.data(), big.size())); });
    std::string received(big.size(), '\0');
    EXPECT_TRUE(server.ReceiveAll(received.data(), received.size()));
    writer.join();
    EXPECT_EQ(received, big);
    EXPECT_TRUE(server.SendAll("ok", 2));
    char answer[2];
    EXPECT_TRUE(client.ReceiveAll(answer, 2));
    EXPECT_EQ(std::string(answer, 2), "ok");

    // Either end knows the other as this process, of one account (the listener's as its
    // endpoint records it, the client's as the connection does).
    auto listener_seen = client.Peer();
    auto client_seen = server.Peer();
    ASSERT_TRUE(listener_seen);
    ASSERT_TRUE(client_seen);
    EXPECT_EQ(listener_seen->processId, platform::CurrentProcessId());
    EXPECT_EQ(client_seen->processId, platform::CurrentProcessId());
    EXPECT_EQ(listener_seen->userId, client_seen->userId);
    EXPECT_EQ(listener_seen->groupId, client_seen->groupId);

    client.Close();
    EXPECT_EQ(server.WaitReadable(30000), WaitResult::kReady) << "the close is readable";
    EXPECT_FALSE(server.ReceiveAll(answer, 1));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess) << "an orderly close";
}

TEST_F(LocalSocketTest, ShutdownWakesBlockedCalls) {
    ASSERT_NO_FATAL_FAILURE(ConnectPair());
    LocalSocket& listener = listener_;
    LocalSocket& client = client_;
    LocalSocket& server = server_;

    std::thread acceptor([&] { EXPECT_FALSE(listener.Accept().IsOpen()); });
    std::thread reader([&] {
        char byte;
        EXPECT_FALSE(client.ReceiveAll(&byte, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both block
    listener.Shutdown();
    client.Shutdown();
    acceptor.join();
    reader.join();
#if defined(_WIN32)  // a pipe's client ends it by closing
    client.Close();
#endif
    EXPECT_EQ(server.WaitReadable(30000), WaitResult::kReady) << "the peer sees the shutdown";
}

TEST_F(LocalSocketTest, ShutdownOfTheAcceptedEndReachesTheClient) {
    ASSERT_NO_FATAL_FAILURE(ConnectPair());
    LocalSocket& client = client_;
    LocalSocket& server = server_;

    std::thread reader([&] {
        char byte;
        EXPECT_FALSE(server.ReceiveAll(&byte, 1)) << "the accepted end's own reader returns";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Shutdown();
    reader.join();
    EXPECT_EQ(client.WaitReadable(30000), WaitResult::kReady);
    char byte;
    EXPECT_FALSE(client.ReceiveAll(&byte, 1));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess) << "an orderly close";
    EXPECT_FALSE(client.SendAll("x", 1)) << "nobody reads any more";
}

TEST_F(LocalSocketTest, WaitsAreBoundedAndEachClientGetsItsConnection) {
    LocalSocket listener = LocalSocket::Listen(path_);
    ASSERT_TRUE(listener.IsOpen());
    EXPECT_EQ(listener.WaitReadable(50), WaitResult::kTimedOut) << "nobody connected yet";

    LocalSocket first = LocalSocket::Connect(path_);
    ASSERT_TRUE(first.IsOpen());
    LocalSocket first_served = listener.Accept();
    ASSERT_TRUE(first_served.IsOpen());
    LocalSocket second = LocalSocket::Connect(path_);
    ASSERT_TRUE(second.IsOpen()) << "the listener offers the next connection";
    LocalSocket second_served = listener.Accept();
    ASSERT_TRUE(second_served.IsOpen());

    // A client that sends part of what is awaited holds nobody for ever.
    char buffer[4];
    ASSERT_TRUE(first.SendAll("ab", 2));
    EXPECT_EQ(first_served.ReceiveAllWithin(buffer, 4, 50), WaitResult::kTimedOut);
    EXPECT_EQ(second_served.ReceiveAllWithin(buffer, 1, 0), WaitResult::kTimedOut);

    ASSERT_TRUE(second.SendAll("2", 1));
    ASSERT_TRUE(first.SendAll("1", 1));
    EXPECT_EQ(second_served.ReceiveAllWithin(buffer, 1, 30000), WaitResult::kReady);
    EXPECT_EQ(buffer[0], '2');
    EXPECT_EQ(first_served.ReceiveAllWithin(buffer, 1, 30000), WaitResult::kReady);
    EXPECT_EQ(buffer[0], '1');
}

TEST_F(LocalSocketTest, KnowsAClientOfAnotherProcess) {
    LocalSocket listener = LocalSocket::Listen(path_);
    ASSERT_TRUE(listener.IsOpen());
    const int child = kztest::StartChild("local_socket_client", {platform::WideToUtf8(path_)});
    ASSERT_GT(child, 0);
    LocalSocket server = listener.Accept();
    ASSERT_TRUE(server.IsOpen());
    std::uint32_t claimed = 0;
    ASSERT_TRUE(server.ReceiveAll(&claimed, sizeof(claimed)));
    auto peer = server.Peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processId, claimed);
    EXPECT_NE(peer->processId, platform::CurrentProcessId());
    server.Shutdown();
    server.Close();
    EXPECT_EQ(kztest::WaitChild(child), 0) << "the child connected and saw the close";
}

TEST_F(LocalSocketTest, ListenReplacesStaleSocketsOnly) {
    { LocalSocket gone = LocalSocket::Listen(path_); }
    // The first listener was closed at the end of its block, so only its socket file can be in the
    // way.
    LocalSocket listener = LocalSocket::Listen(path_);
    EXPECT_TRUE(listener.IsOpen()) << "a stale socket file is replaced";
    EXPECT_FALSE(LocalSocket::Listen(path_).IsOpen()) << "someone listens there";
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    EXPECT_TRUE(LocalSocket::Connect(path_).IsOpen()) << "the live listener is untouched";

    const std::wstring file = platform::JoinPath(platform::MachineRoot(), L"plain.txt");
    std::ofstream(root_ / "plain.txt") << "data";
    // A file that is not a socket is never taken for a stale one, so its data survives.
    EXPECT_FALSE(LocalSocket::Listen(file).IsOpen());
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "plain.txt")) << "left alone";
}

TEST_F(LocalSocketTest, FailuresAreReported) {
    EXPECT_FALSE(LocalSocket::Connect(path_).IsOpen()) << "nobody listens";
    EXPECT_NE(platform::GetLastError(), platform::kErrorSuccess);
    const std::wstring too_long =
        platform::JoinPath(platform::MachineRoot(), std::wstring(300, L'a'));
    EXPECT_FALSE(LocalSocket::Listen(too_long).IsOpen());
    EXPECT_FALSE(LocalSocket::Connect(too_long).IsOpen());
}

}  // namespace
