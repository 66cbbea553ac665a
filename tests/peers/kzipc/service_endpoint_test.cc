// The client service's endpoint against what other processes and accounts can do to it: the
// folder they may have prepared, a client that greets only in part, a greeting that lies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "IpcWire.h"
#include "ServiceEndpoint.h"
#include "interfaces/KzIpcInterfaces.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/posix/file_owner.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kzservice::ServiceEndpoint;

constexpr uid_t kForeignUser = 65534;
constexpr int kChildWaitMs = 30000;
// A process id that no connecting test child has.
constexpr std::uint32_t kClaimedProcessId = 1;

fs::path EndpointFolder(const kztest::TempMachineRoot& root) {
    return root / "run/ipc";
}

std::wstring SocketPath() {
    return *kzipc::EndpointSocketPath(kIpcEndpointName);
}

// Tells the parent through a line in a file that the child got so far.
void Report(const char* file, const char* line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

bool WaitForReport(const fs::path& file, const std::string& line) {
    return kztest::WaitForLine(
        file, [&](const std::string& got) { return got == line; },
        std::chrono::milliseconds(kChildWaitMs));
}

// True when the service closes the connection within the child's wait; what it sends before
// is passed over.
bool ServiceHangsUp(platform::LocalSocket& socket) {
    char byte;
    platform::WaitResult got;
    while ((got = socket.ReceiveAllWithin(&byte, 1, kChildWaitMs)) == platform::WaitResult::kReady)
        continue;
    return got == platform::WaitResult::kFailed;
}

class ServiceEndpointTest : public testing::Test {
  protected:
    kztest::TempMachineRoot root_;
};

// A running service and a client of its in a child process.
class GreeterTest : public ServiceEndpointTest {
  protected:
    void SetUp() override {
        service_ = ServiceEndpoint::Start();
        ASSERT_NE(service_, nullptr);
    }
    // Starts the child and waits until it reports that it got as far as report.
    kztest::ChildProcess& Greeter(const char* child, const std::string& report) {
        const fs::path reports = root_ / "reports";
        greeter_.emplace(kztest::ChildProcess::OfSelf(child, {reports.string()}));
        EXPECT_TRUE(WaitForReport(reports, report));
        return *greeter_;
    }

    std::unique_ptr<ServiceEndpoint> service_;
    std::optional<kztest::ChildProcess> greeter_;
};

// The folder as another process may have left it: made, kept as it is, or refused. It is never
// re-moded unless the service made it, and never reached through a link.
TEST_F(ServiceEndpointTest, EndpointFolderIsMadeOrTakenAsItIsNeverThroughALink) {
    const fs::path folder = EndpointFolder(root_);
    const fs::path elsewhere = root_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool starts;
        fs::perms mode;  // of what is at the folder's path afterwards (through a link: its target)
    };
    const Case cases[] = {
        {"missing: made for owner and group whatever the umask", [] {}, true, fs::perms(0770)},
        {"own stricter folder kept as it is",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0750));
         },
         true, fs::perms(0750)},
        {"own folder open to others refused, not repaired",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0777));
         },
         false, fs::perms(0777)},
        {"link to a folder refused, its target left alone",
         [&] {
             fs::create_directories(elsewhere);
             fs::permissions(elsewhere, fs::perms(0700));
             fs::create_directories(root_ / "run");
             fs::create_directory_symlink(elsewhere, folder);
         },
         false, fs::perms(0700)},
    };
    ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "run");
        fs::remove_all(elsewhere);
        c.plant();
        const fs::file_type planted = fs::symlink_status(folder).type();
        auto service = ServiceEndpoint::Start();
        EXPECT_EQ(service != nullptr, c.starts);
        if (planted != fs::file_type::not_found) {
            EXPECT_EQ(fs::symlink_status(folder).type(), planted);
        }
        EXPECT_EQ(fs::status(folder).permissions(), c.mode);
        if (planted == fs::file_type::not_found) {
            EXPECT_EQ(fs::status(root_ / "run").permissions(), fs::perms(0770)) << "the run folder";
        }
        if (planted == fs::file_type::symlink) {
            EXPECT_FALSE(fs::exists(elsewhere / "kzqivent.sock")) << "listened through the link";
        }
    }
}

TEST_F(ServiceEndpointTest, EndpointFolderOfAnotherAccountIsNeitherUsedNorReModed) {
    if (platform::CurrentUserId() != platform::kSuperUserId)
        GTEST_SKIP() << "needs root to give the folder to another account";
    const fs::path folder = EndpointFolder(root_);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0775));
    ASSERT_EQ(::chown(folder.c_str(), kForeignUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(ServiceEndpoint::Start(), nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kForeignUser);
    EXPECT_EQ(info.st_mode & 07777, 0775u);
    EXPECT_FALSE(fs::exists(folder / "kzqivent.sock"));
}

// Connects, sends the first five bytes of a greeting and stops there; exits 0 when the service
// hangs up on it.
KZ_TEST_CHILD(partial_greeter) {
    platform::LocalSocket socket = platform::LocalSocket::Connect(SocketPath());
    auto hello = kzipc::EncodeFrame({kzipc::FrameType::kHello, {kzipc::kProtocolVersion}});
    if (!socket.IsOpen() || !socket.SendAll(hello.data(), 5))
        return 2;
    Report(argv[0], "sent");
    return ServiceHangsUp(socket) ? 0 : 1;
}

TEST_F(GreeterTest, AClientThatStopsInTheMiddleOfItsGreetingHoldsUpNobody) {
    kztest::ChildProcess& greeter = Greeter("partial_greeter", "sent");

    platform::ModuleHandle module =
        platform::LoadModule(platform::Utf8ToWide(std::string(KZ_KZIPC_DIR) + "/KzIpc.dll"));
    ASSERT_NE(module, nullptr);
    auto get =
        reinterpret_cast<PFN_GetKzIpcManager>(platform::GetModuleExport(module, "GetKzIpcManager"));
    IKzIpcPipe* pipe = nullptr;
    EXPECT_EQ(get()->OpenPipe(kIpcEndpointName, &kRtpPipeParams, &pipe), S_OK)
        << "the pipe was welcomed while the other client's greeting was pending";
    EXPECT_EQ(service_->ConnectedPipes(), pipe != nullptr ? 1u : 0u);
    if (pipe != nullptr)
        pipe->Release();
    EXPECT_EQ(greeter.Wait(), 0) << "the half greeting is dropped after the hello timeout";
    platform::UnloadModule(module);
}

// Greets with a process id that is not its own, then waits for the service to hang up.
KZ_TEST_CHILD(lying_greeter) {
    platform::LocalSocket socket = platform::LocalSocket::Connect(SocketPath());
    if (!socket.IsOpen() ||
        !kzipc::SendFrame(socket, {kzipc::FrameType::kHello,
                                   {kzipc::kProtocolVersion, kClaimedProcessId, 7, 8, 9, 10}})) {
        return 2;
    }
    std::optional<kzipc::Frame> welcome = kzipc::ReceiveFrame(socket, kChildWaitMs);
    if (!welcome || welcome->type != kzipc::FrameType::kWelcome)
        return 3;
    Report(argv[0], "welcomed");
    return ServiceHangsUp(socket) ? 0 : 1;
}

TEST_F(GreeterTest, PipeProcessIsTheConnectingProcessNotWhatItsGreetingClaims) {
    kztest::ChildProcess& greeter = Greeter("lying_greeter", "welcomed");
    auto pipes = service_->Pipes();
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].processId, static_cast<std::uint32_t>(greeter.pid()));
    EXPECT_EQ(pipes[0].params, (std::array<std::uint32_t, 4>{7, 8, 9, 10}));
    auto deliveries = service_->SendLogin(1, 0);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].pipeProcessId, static_cast<std::uint32_t>(greeter.pid()));
    service_.reset();
    EXPECT_EQ(greeter.Wait(), 0);
}

}  // namespace
