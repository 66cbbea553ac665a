/*
 * Exercises a local stream socket bound to a path, with both ends inside the test process. The
 * tests follow one order: listen on the path, connect to it, accept the connection, then pass
 * bytes, shut down or close. Calls that may block for long run on threads of their own. After a
 * failed call the tests read the last error, which also tells an orderly close from a real
 * failure.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::LocalSocket;
using platform::WaitResult;

class LocalSocketTest : public ::testing::Test {
  protected:
    // Declared before path_ because members are initialised in this order, and path_ is built from
    // the machine root that is in force by then.
    kztest::TempMachineRoot root_;
    std::wstring path_ = platform::JoinPath(platform::MachineRoot(), L"test.sock");
};

TEST_F(LocalSocketTest, ConnectedPairCarriesBytesBothWaysAndKnowsItsPeer) {
    LocalSocket listener = LocalSocket::Listen(path_);
    ASSERT_TRUE(listener.IsOpen());
    struct stat st;
    ASSERT_EQ(::stat((root_ / "test.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Owner and group may connect, other accounts may not.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    LocalSocket client = LocalSocket::Connect(path_);
    ASSERT_TRUE(client.IsOpen());
    // A pending connection makes the listener readable, so the accept that follows does not have
    // to wait.
    EXPECT_EQ(listener.WaitReadable(30000), WaitResult::kReady) << "a connection is waiting";
    LocalSocket server = listener.Accept();
    ASSERT_TRUE(server.IsOpen());

    // A timeout of zero only polls, and nothing has been sent yet.
    EXPECT_EQ(server.WaitReadable(0), WaitResult::kTimedOut);
    const std::string big(1 << 20, 'x');  // more than a socket buffer holds
    // Sending needs its own thread: it cannot finish until the other end reads, and that happens
    // below on this thread.
    std::thread writer([&] { EXPECT_TRUE(client.SendAll(big.data(), big.size())); });
    std::string received(big.size(), '\0');
    EXPECT_TRUE(server.ReceiveAll(received.data(), received.size()));
    writer.join();
    EXPECT_EQ(received, big);
    EXPECT_TRUE(server.SendAll("ok", 2));
    char answer[2];
    EXPECT_TRUE(client.ReceiveAll(answer, 2));
    EXPECT_EQ(std::string(answer, 2), "ok");

    // Both ends belong to this process, so the peer's process id is our own.
    auto peer = client.Peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processId, platform::CurrentProcessId());

    client.Close();
    EXPECT_EQ(server.WaitReadable(30000), WaitResult::kReady) << "the close is readable";
    EXPECT_FALSE(server.ReceiveAll(answer, 1));
    // A receive fails on a close as well as on an error. Only the last error tells them apart, and
    // it is success when the peer simply closed.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess) << "an orderly close";
}

TEST_F(LocalSocketTest, ShutdownWakesBlockedCalls) {
    LocalSocket listener = LocalSocket::Listen(path_);
    ASSERT_TRUE(listener.IsOpen());
    LocalSocket client = LocalSocket::Connect(path_);
    ASSERT_TRUE(client.IsOpen());
    LocalSocket server = listener.Accept();
    ASSERT_TRUE(server.IsOpen());

    // Both threads use sockets that live in this function, so they must be joined before it
    // returns.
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
    EXPECT_EQ(server.WaitReadable(30000), WaitResult::kReady) << "the peer sees the shutdown";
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
    // A socket address holds only about a hundred bytes of path, so a name of 200 characters
    // cannot fit.
    const std::wstring too_long =
        platform::JoinPath(platform::MachineRoot(), std::wstring(200, L'a'));
    EXPECT_FALSE(LocalSocket::Listen(too_long).IsOpen());
    EXPECT_FALSE(LocalSocket::Connect(too_long).IsOpen());
}

}  // namespace
