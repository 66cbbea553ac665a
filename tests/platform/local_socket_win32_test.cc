// What the Win32 side of local sockets adds: who may connect to a pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::LocalSocket;

// Connects from a thread that acts as the anonymous account, which is neither the listener's
// account, SYSTEM nor an administrator.
TEST(LocalSocketWin32Test, AnAccountThatIsNotAdmittedIsRefused) {
    kztest::TempMachineRoot root;
    const std::wstring path = platform::JoinPath(platform::MachineRoot(), L"test.sock");
    LocalSocket listener = LocalSocket::Listen(path);
    ASSERT_TRUE(listener.IsOpen());

    bool connected = true;
    platform::ErrorCode error = 0;
    bool impersonated = false;
    std::thread stranger([&] {
        impersonated = ::ImpersonateAnonymousToken(::GetCurrentThread()) != FALSE;
        if (!impersonated)
            return;
        connected = LocalSocket::Connect(path).IsOpen();
        error = platform::GetLastError();
        ::RevertToSelf();
    });
    stranger.join();
    if (!impersonated)
        GTEST_SKIP() << "this system cannot act as the anonymous account (wine cannot)";
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    EXPECT_TRUE(LocalSocket::Connect(path).IsOpen()) << "the listener's own account may connect";
}

}  // namespace
