// The IPC library as the plug-in uses it, against the client service's endpoint.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "IpcWire.h"
#include "ServiceEndpoint.h"
#include "interfaces/KzIpcInterfaces.h"
#include "kzipc/TestHandler.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/posix/file_owner.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::chrono_literals;
using kzservice::DeliveryStatus;
using kzservice::ServiceEndpoint;
using kztest::TestHandler;

// What OpenPipe returns when a listener fails the checks on its files or its owner. A listener
// that is merely absent or gives no welcome must not produce this code; the mute listener test
// expects E_FAIL.
constexpr platform::HRESULT kAccessDenied = static_cast<platform::HRESULT>(0x80070005u);
constexpr std::uint32_t kReplyTimeoutMs = 30000;
constexpr std::uint32_t kLoginId = 109097;
// By convention the unprivileged "nobody" user. The test relies only on its being different from
// root.
constexpr uid_t kForeignUser = 65534;

std::uint32_t Twice(std::uint32_t argument) {
    return argument * 2;
}

// Reads the kernel's own count, so threads started inside the library and the service are
// included. Returns -1 when the line is not found.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test. The prefix has 8 characters, and stoi skips the blanks before the
        // number.
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

// A file that does not exist gives an empty string, so a missing message shows up as a failed
// comparison.
std::string DebugText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Waits (generously) until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
    // The condition is tested before the clock, so it runs at least once and is repeated every 2
    // ms or so until it first holds. Callers pass conditions with side effects, such as opening a
    // pipe, and depend on there being no further call after success.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Loads the library at run time and reaches it only through its exported function. The library is
// unloaded in TearDown, so a test has to release its pipes before its body ends: their delivery
// threads run the library's code.
class KzIpcTest : public testing::Test {
  protected:
    void SetUp() override {
        module_ =
            platform::LoadModule(platform::Utf8ToWide(std::string(KZ_KZIPC_DIR) + "/KzIpc.dll"));
        ASSERT_NE(module_, nullptr);
        auto get = reinterpret_cast<PFN_GetKzIpcManager>(
            platform::GetModuleExport(module_, "GetKzIpcManager"));
        ASSERT_NE(get, nullptr);
        manager_ = get();
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the module may not
        // have been loaded.
        if (module_ != nullptr)
            platform::UnloadModule(module_);
    }

    platform::HRESULT Open(IKzIpcPipe** pipe) {
        return manager_->OpenPipe(kIpcEndpointName, &kRtpPipeParams, pipe);
    }
    IKzIpcPipe* OpenOrFail() {
        IKzIpcPipe* pipe = nullptr;
        EXPECT_EQ(Open(&pipe), S_OK);
        return pipe;
    }
    std::wstring EndpointFolder() const { return platform::JoinPath(platform::RunDir(), L"ipc"); }
    std::wstring SocketPath() const {
        return platform::JoinPath(EndpointFolder(), L"kzqivent.sock");
    }

    kztest::TempMachineRoot root_;
    platform::ModuleHandle module_ = nullptr;
    IKzIpcManager* manager_ = nullptr;
};

// A running service and one pipe to it.
class KzIpcPipeTest : public KzIpcTest {
  protected:
    // The service has to listen before the pipe is opened, because OpenPipe fails without a
    // listener. The fixture does not release pipe_; each test does that itself, at the point its
    // scenario calls for.
    void SetUp() override {
        KzIpcTest::SetUp();
        service_ = ServiceEndpoint::Start();
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(Open(&pipe_), S_OK);
    }

    std::unique_ptr<ServiceEndpoint> service_;
    IKzIpcPipe* pipe_ = nullptr;
};

TEST_F(KzIpcTest, OpenPipeFailsWhenNoServiceListens) {
    IKzIpcPipe* pipe = nullptr;
    EXPECT_NE(Open(&pipe), S_OK);
    EXPECT_EQ(pipe, nullptr);

    // A socket file left behind by a service that has gone.
    ASSERT_TRUE(platform::MakeDirectories(EndpointFolder()));
    { platform::LocalSocket stale = platform::LocalSocket::Listen(SocketPath()); }
    // The block above has already closed its listener, so a path that merely exists must not count
    // as a running service.
    EXPECT_NE(Open(&pipe), S_OK);
}

TEST_F(KzIpcTest, ArgumentsAreChecked) {
    IKzIpcPipe* pipe = nullptr;
    // No service runs in this test, so these codes have to come from the argument checks and not
    // from a failed connection. Null pointers and unusable names are told apart: E_POINTER against
    // E_INVALIDARG.
    EXPECT_EQ(manager_->OpenPipe(nullptr, &kRtpPipeParams, &pipe), E_POINTER);
    EXPECT_EQ(manager_->OpenPipe(kIpcEndpointName, &kRtpPipeParams, nullptr), E_POINTER);
    for (const wchar_t* bad : {L"", L"../kzqivent", L"kz/qivent", L"kz qivent"}) {
        EXPECT_EQ(manager_->OpenPipe(bad, &kRtpPipeParams, &pipe), E_INVALIDARG) << bad;
    }
}

TEST_F(KzIpcPipeTest, PipeGreetsTheServiceWithItsParameters) {
    auto pipes = service_->Pipes();
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].processId, platform::CurrentProcessId());
    // The same four values end the hello frame in the wire test; here they have travelled from
    // kRtpPipeParams through a real connection.
    EXPECT_EQ(pipes[0].params, (std::array<std::uint32_t, 4>{1, 0, 80, 2}));

    // Calls the placeholder methods through member pointers, so one loop can check that each is
    // callable and answers E_NOTIMPL.
    for (auto unused : {&IKzIpcPipe::Unused3, &IKzIpcPipe::Unused4, &IKzIpcPipe::Unused5,
                        &IKzIpcPipe::Unused6, &IKzIpcPipe::Unused7, &IKzIpcPipe::Unused8,
                        &IKzIpcPipe::Unused9, &IKzIpcPipe::Unused10, &IKzIpcPipe::Unused11,
                        &IKzIpcPipe::Unused12, &IKzIpcPipe::Unused13, &IKzIpcPipe::Unused14}) {
        EXPECT_EQ((pipe_->*unused)(), E_NOTIMPL);
    }
    pipe_->Release();
}

TEST_F(KzIpcPipeTest, RegisteredHandlerAnswersTheMessagesOfItsIdOnly) {
    TestHandler login(Twice), other([](std::uint32_t) { return 7u; });

    // The refused null handler must not occupy the id, or the registration on the next line would
    // fail.
    EXPECT_NE(pipe_->RegisterRequestHandler(kLoginId, nullptr), S_OK);
    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
    EXPECT_NE(pipe_->RegisterRequestHandler(kLoginId, &other), S_OK) << "id taken";
    // TestHandler counts from 0 and never deletes itself, so this 1 is exactly the reference the
    // pipe took. The refused second registration left no extra one.
    EXPECT_EQ(login.References(), 1) << "the pipe holds the handler while registered";

    auto deliveries = service_->SendLogin(21, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kHandled);
    EXPECT_EQ(deliveries[0].result, 42u);
    EXPECT_EQ(deliveries[0].pipeProcessId, platform::CurrentProcessId());
    ASSERT_EQ(login.Threads().size(), 1u);
    EXPECT_NE(login.Threads()[0], std::this_thread::get_id()) << "delivered on the pipe's thread";

    // An id without a handler still yields one delivery for the pipe, marked kNoHandler, and must
    // not fall through to the handler of another id.
    deliveries = service_->Send(4242, 1, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kNoHandler);
    EXPECT_EQ(login.Calls(), 1u);

    EXPECT_EQ(pipe_->UnregisterRequestHandler(&login), S_OK);
    EXPECT_EQ(login.References(), 0);
    deliveries = service_->SendLogin(5, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kNoHandler);
    EXPECT_EQ(login.Calls(), 1u) << "no delivery after Unregister";

    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &other), S_OK) << "id free again";
    // Only the other handler answers 7; the withdrawn one would have answered 10.
    EXPECT_EQ(service_->SendLogin(5, kReplyTimeoutMs)[0].result, 7u);
    pipe_->Release();
    EXPECT_EQ(other.References(), 0) << "the last Release lets go of registered handlers";
}

TEST_F(KzIpcPipeTest, UnregisterWaitsForARunningCallAndNoCallFollows) {
    TestHandler login(Twice);
    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
    login.Hold();

    std::thread sender([&] { service_->SendLogin(1, kReplyTimeoutMs); });
    // Without this wait Unregister could run before the message arrived, and there would be no
    // running call for it to wait for.
    ASSERT_TRUE(login.WaitUntilRunning());
    std::atomic<bool> unregistered{false};
    std::thread withdrawer([&] {
        pipe_->UnregisterRequestHandler(&login);
        unregistered = true;
    });
    // Gives a faulty Unregister time to return early. If the machine is slow the check may miss
    // such a fault, but it cannot fail a correct library.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unregistered) << "Unregister returned while the handler still ran";
    // Must come before the joins: the withdrawer waits for the handler to finish and the sender
    // waits for its reply, and both depend on the handler being let go.
    login.Let();
    withdrawer.join();
    sender.join();
    EXPECT_TRUE(unregistered);

    EXPECT_EQ(service_->SendLogin(2, kReplyTimeoutMs)[0].status, DeliveryStatus::kNoHandler);
    EXPECT_EQ(login.Arguments(), (std::vector<std::uint32_t>{1}));
    pipe_->Release();
}

TEST_F(KzIpcPipeTest, ALateReplyIsNotTakenForTheNextOne) {
    TestHandler login(Twice);
    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
    login.Hold();
    // The handler is held, so the 20 ms run out while it is still inside the call. Its answer, 2,
    // is sent only after Let().
    auto deliveries = service_->SendLogin(1, 20);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kTimedOut);
    login.Let();
    // The late 2 can arrive while this call waits for its own reply. The service has to tell them
    // apart, since taking the first frame that comes in would give 2 here instead of 4.
    deliveries = service_->SendLogin(2, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kHandled);
    EXPECT_EQ(deliveries[0].result, 4u) << "the answer to 2, not the late answer to 1";
    pipe_->UnregisterRequestHandler(&login);
    pipe_->Release();
}

TEST_F(KzIpcPipeTest, UnregisterRacingDeliveriesNeverSeesALateCall) {
    // Whether a delivery overlaps Unregister is a matter of timing, so the race is run repeatedly
    // on the same pipe, with a fresh handler each time.
    for (int round = 0; round < 20; ++round) {
        TestHandler login(Twice);
        login.SlowDownReleases();
        ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop)
                service_->SendLogin(3, kReplyTimeoutMs);
        });
        // Ensures that messages are flowing and that the handler has recorded the delivery thread.
        // SlowDownReleases delays only threads that have already run the handler.
        ASSERT_TRUE(login.WaitForCalls(1));
        pipe_->UnregisterRequestHandler(&login);
        // From here each AddRef, Release or HandleRequest is counted. The sender keeps sending for
        // another 2 ms, so a delivery thread still holding the handler has a chance to touch it.
        // The handler is destroyed at the end of the round while the pipe lives on, so such a use
        // would otherwise reach freed stack memory.
        login.Retire();
        std::this_thread::sleep_for(2ms);
        stop = true;
        sender.join();
        EXPECT_EQ(login.UsesAfterRetirement(), 0) << "used after Unregister returned";
    }
    pipe_->Release();
}

TEST_F(KzIpcTest, EveryConnectedPipeReceivesTheMessage) {
    auto service = ServiceEndpoint::Start();
    ASSERT_NE(service, nullptr);
    TestHandler first(Twice), second([](std::uint32_t a) { return a + 1; }),
        third([](std::uint32_t a) { return a + 2; });
    IKzIpcPipe* pipes[3] = {OpenOrFail(), OpenOrFail(), OpenOrFail()};
    TestHandler* handlers[3] = {&first, &second, &third};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(pipes[i], nullptr);
        ASSERT_EQ(pipes[i]->RegisterRequestHandler(kLoginId, handlers[i]), S_OK);
    }
    EXPECT_EQ(service->ConnectedPipes(), 3u);

    auto deliveries = service->SendLogin(10, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 3u);
    for (const auto& delivery : deliveries)
        EXPECT_EQ(delivery.status, DeliveryStatus::kHandled);
    // One argument, 10, gives 20, 11 and 12 from the three handlers, so the results also show that
    // deliveries come back in the order in which the pipes were opened.
    EXPECT_EQ(deliveries[0].result, 20u);
    EXPECT_EQ(deliveries[1].result, 11u);
    EXPECT_EQ(deliveries[2].result, 12u);

    pipes[1]->UnregisterRequestHandler(&second);
    pipes[1]->Release();
    // The service learns of the closed connection on its own thread, so the count may drop a
    // little after Release returns.
    EXPECT_TRUE(Eventually([&] { return service->ConnectedPipes() == 2; }));
    deliveries = service->SendLogin(1, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 2u);
    // Three calls from the first message and two from the second, which no longer reaches the
    // released pipe.
    EXPECT_EQ(first.Calls() + second.Calls() + third.Calls(), 5u);
    pipes[0]->Release();
    pipes[2]->Release();
}

TEST_F(KzIpcTest, LastReleaseClosesTheConnectionAndEndsTheThread) {
    auto service = ServiceEndpoint::Start();
    ASSERT_NE(service, nullptr);
    // Taken after the service has started, so its own threads belong to the baseline and only
    // those added by the pipe are counted.
    const int threads_before = ThreadCount();
    IKzIpcPipe* pipe = OpenOrFail();
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(service->ConnectedPipes(), 1u);
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before + 2; }))
        << "the pipe's delivery thread and the service's reader";
    // Raises the count to 2 and drops it to 1 again: a Release that is not the last must leave the
    // connection open.
    pipe->AddRef();
    pipe->Release();
    EXPECT_EQ(service->ConnectedPipes(), 1u) << "still referenced";
    pipe->Release();
    EXPECT_TRUE(Eventually([&] { return service->ConnectedPipes() == 0; }));
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; }));
}

// A handler may drop the last reference to its pipe while it runs on the pipe's own thread.
TEST_F(KzIpcPipeTest, LastReleaseFromTheDeliveryThreadIsSafe) {
    // The handler runs on the pipe's own thread, so Unregister cannot wait here for the running
    // call to end: it would wait for itself. After Release pipe_ no longer refers to a usable
    // pipe, and the rest of the test leaves it alone.
    TestHandler login([&](std::uint32_t a) {
        pipe_->UnregisterRequestHandler(&login);
        pipe_->Release();
        return a;
    });
    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
    auto deliveries = service_->SendLogin(9, kReplyTimeoutMs);
    ASSERT_EQ(deliveries.size(), 1u);
    // The connection is closed before the handler returns, so its result cannot be sent and the
    // service sees a lost pipe, not an answer of 9.
    EXPECT_EQ(deliveries[0].status, DeliveryStatus::kDisconnected);
    EXPECT_TRUE(Eventually([&] { return service_->ConnectedPipes() == 0; }));
    EXPECT_EQ(login.Calls(), 1u);
    // Nothing told this thread when the delivery thread let go of the handler but its count.
    EXPECT_TRUE(Eventually([&] { return login.References() == 0; }));
}

TEST_F(KzIpcPipeTest, PipeSurvivesTheServiceGoingAway) {
    TestHandler login(Twice);
    ASSERT_EQ(pipe_->RegisterRequestHandler(kLoginId, &login), S_OK);
    // Destroys the service while a handler is registered. Unregister and Release must still finish
    // with nobody at the other end, and Unregister still reports success.
    service_.reset();
    EXPECT_EQ(pipe_->UnregisterRequestHandler(&login), S_OK);
    pipe_->Release();
    IKzIpcPipe* again = nullptr;
    EXPECT_NE(Open(&again), S_OK);
}

// A service speaking the wire format by hand.
TEST_F(KzIpcTest, PipeHangsUpOnAMalformedFrame) {
    ASSERT_TRUE(platform::MakeDirectories(EndpointFolder()));
    platform::LocalSocket listener = platform::LocalSocket::Listen(SocketPath());
    ASSERT_TRUE(listener.IsOpen());
    platform::LocalSocket connection;
    // Needs a thread of its own, since OpenPipe returns only once the welcome has arrived and this
    // thread is busy in Open.
    std::thread service([&] {
        connection = listener.Accept();
        auto hello = kzipc::ReceiveFrame(connection);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->type, kzipc::FrameType::kHello);
        kzipc::SendFrame(connection, {kzipc::FrameType::kWelcome, {kzipc::kProtocolVersion}});
    });
    IKzIpcPipe* pipe = nullptr;
    ASSERT_EQ(Open(&pipe), S_OK);
    // The service thread assigns connection, so it must be joined before this thread uses that
    // object.
    service.join();
    TestHandler login(Twice);
    ASSERT_EQ(pipe->RegisterRequestHandler(kLoginId, &login), S_OK);

    auto request = kzipc::EncodeFrame({kzipc::FrameType::kRequest, {1, kLoginId, 5}});
    ASSERT_TRUE(connection.SendAll(request.data(), request.size()));
    auto answer = kzipc::ReceiveFrame(connection);
    ASSERT_TRUE(answer);
    // Comparing encoded frames checks all eight words at once. The reply repeats the request's
    // number, 1, and ends with Twice(5), which is 10.
    EXPECT_EQ(kzipc::EncodeFrame(*answer),
              kzipc::EncodeFrame({kzipc::FrameType::kReply, {1, 0, 10}}));

    // Flips each bit of the first byte and leaves the rest of the frame valid. A pipe that skipped
    // the magic check would deliver the request again and raise the call count to 2.
    request[0] ^= 0xFF;  // the magic is wrong
    ASSERT_TRUE(connection.SendAll(request.data(), request.size()));
    EXPECT_FALSE(kzipc::ReceiveFrame(connection)) << "the pipe closed the connection";
    EXPECT_EQ(login.Calls(), 1u);
    pipe->Release();
}

// The service runs in a child process of its own, as in the client.
KZ_TEST_CHILD(login_service) {
    // The return value becomes the exit code the parent checks, and each number names the step
    // that failed: 2 for no service or pipe, 3 for a wrong number of deliveries, 4 for a wrong
    // result, 5 for no handled message in time.
    auto service = ServiceEndpoint::Start();
    if (service == nullptr || !service->WaitForPipes(1, kReplyTimeoutMs))
        return 2;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto deliveries = service->SendLogin(1000, kReplyTimeoutMs);
        if (deliveries.size() != 1)
            return 3;
        // Attempts made before the parent registers do not reach its handler. The loop ends at the
        // first handled one, so the parent sees the argument 1000 exactly once and the result is 2
        // * 1000 + 1 = 2001.
        if (deliveries[0].status == DeliveryStatus::kHandled) {
            return deliveries[0].result == 2001 ? 0 : 4;
        }
        std::this_thread::sleep_for(5ms);  // the handler is not registered yet
    }
    return 5;
}

TEST_F(KzIpcTest, LoginFromTheServiceProcessReachesTheHandler) {
    int child_exit = -1;
    // RunChild delivers the child's exit code, so it waits on a separate thread while this one
    // opens the pipe. child_exit may be read only after the join.
    std::thread child([&] { child_exit = kztest::RunChild("login_service"); });
    IKzIpcPipe* pipe = nullptr;
    // The child needs time to start listening; until then Open fails and is simply tried again.
    EXPECT_TRUE(Eventually([&] { return Open(&pipe) == S_OK; }));
    TestHandler login([](std::uint32_t a) { return 2 * a + 1; });
    // Checked with an if and not with ASSERT, because returning early would destroy a joinable
    // thread and terminate the whole test program.
    if (pipe != nullptr) {
        EXPECT_EQ(pipe->RegisterRequestHandler(kLoginId, &login), S_OK);
    }
    child.join();
    EXPECT_EQ(child_exit, 0);
    EXPECT_EQ(login.Arguments(), (std::vector<std::uint32_t>{1000}));
    if (pipe != nullptr) {
        pipe->UnregisterRequestHandler(&login);
        pipe->Release();
    }
}

// Listeners that are not the genuine service: the pipe never connects to them.
TEST_F(KzIpcTest, ListenerFailingTheServiceCheckIsRefused) {
    namespace fs = std::filesystem;
    const fs::path folder = root_ / "run/ipc";
    const fs::path socket = folder / "kzqivent.sock";
    struct Case {
        const char* reason;           // as the library writes it to the debugger output
        std::function<void()> plant;  // sets up the listener's files
    };
    // Lives outside the cases so that the socket planted by one is still listening when Open is
    // called.
    platform::LocalSocket listener;
    auto listen_at = [&](const fs::path& path) {
        listener = platform::LocalSocket::Listen(platform::Utf8ToWide(path.string()));
        ASSERT_TRUE(listener.IsOpen());
    };
    // Each case breaks one rule and keeps the others, so the reason in the message is unambiguous.
    // The modes are set explicitly, so they do not depend on the umask.
    const Case cases[] = {
        {"endpoint socket writable by other users",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0770));
             listen_at(socket);
             // Binding creates the socket file, so its mode can be changed only after listen_at.
             fs::permissions(socket, fs::perms(0666));
         }},
        {"endpoint folder open to other users",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0775));
             listen_at(socket);
         }},
        {"endpoint folder is not a directory",
         [&] {
             fs::create_directories(root_ / "elsewhere");
             fs::permissions(root_ / "elsewhere", fs::perms(0770));
             fs::create_directories(root_ / "run");
             // The link leads to a folder with acceptable permissions, so the refusal must come
             // from examining the link itself and not its target.
             fs::create_directory_symlink(root_ / "elsewhere", folder);
             listen_at(socket);
         }},
        {"endpoint file is not a socket",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0770));
             std::ofstream(socket) << "not a socket";
         }},
    };
    const std::string debug_output = (root_ / "debug.txt").string();
    setenv(platform::kDebugOutputVariable, debug_output.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Clears the output and the folders of the previous case, so the exact comparison below
        // sees one line, written for this case.
        fs::remove(debug_output);
        fs::remove_all(root_ / "run");
        fs::remove_all(root_ / "elsewhere");
        listener.Close();
        c.plant();
        IKzIpcPipe* pipe = nullptr;
        EXPECT_EQ(Open(&pipe), kAccessDenied);
        EXPECT_EQ(pipe, nullptr);
        EXPECT_EQ(DebugText(debug_output),
                  "KzIpc: refused endpoint " + socket.string() + ": " + c.reason + "\n");
        // The case with a plain file has no listener to ask. For the others, a pending connection
        // would make the listening socket readable, so a timeout with no waiting shows that none
        // arrived.
        if (listener.IsOpen()) {
            EXPECT_EQ(listener.WaitReadable(0), platform::WaitResult::kTimedOut)
                << "the pipe did not even connect";
        }
    }
}

// A process of another user that listens on a socket file of the right owner: bound while
// privileged, listening after giving the privilege up.
KZ_TEST_CHILD(foreign_user_listener) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", argv[0]);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters. Binding and chmod happen as root, so the file has the expected owner and
    // mode; the user is changed before listen() because Linux reports to a connecting peer the
    // credentials held at that moment.
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(argv[0], 0660) != 0 || ::seteuid(kForeignUser) != 0 || ::listen(listener, 4) != 0) {
        return 10;
    }
    // Limits the wait to 30 seconds; a bare accept() would block for good if the pipe never
    // connected.
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1)
        return 11;
    int connection = ::accept(listener, nullptr, nullptr);
    char hello[kzipc::kFrameSize];
    // recv returns 0 only when the other side closes without sending a byte, so the pipe must
    // check the listener's user before it sends its hello.
    const bool refused = ::recv(connection, hello, sizeof(hello), MSG_WAITALL) == 0;
    // Privileged again, so that the exit-time checks of the sanitizers can read this process.
    return ::seteuid(0) == 0 && refused ? 0 : 12;
}

TEST_F(KzIpcTest, ListenerOfAnotherUserIsRefusedAfterConnecting) {
    if (platform::CurrentUserId() != platform::kSuperUserId) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    ASSERT_TRUE(platform::MakeDirectories(EndpointFolder()));
    // Together with the child's 0660 socket this satisfies the checks on the files, leaving the
    // listener's user as the reason for refusal.
    ASSERT_TRUE(platform::SetFilePermissions(EndpointFolder(), 0770));
    const std::string debug_output = (root_ / "debug.txt").string();
    setenv(platform::kDebugOutputVariable, debug_output.c_str(), 1);
    int child_exit = -1;
    std::thread child([&] {
        child_exit =
            kztest::RunChild("foreign_user_listener", {platform::WideToUtf8(SocketPath())});
    });
    platform::HRESULT opened = E_FAIL;
    IKzIpcPipe* pipe = nullptr;
    // E_FAIL means that the child is not listening yet, so the attempt is repeated. Any other
    // result ends the loop, even a wrongful S_OK, which the check on opened then reports.
    EXPECT_TRUE(Eventually([&] { return (opened = Open(&pipe)) != E_FAIL; }));
    child.join();
    EXPECT_EQ(opened, kAccessDenied);
    EXPECT_EQ(pipe, nullptr);
    EXPECT_EQ(child_exit, 0) << "the listener got no hello";
    EXPECT_EQ(DebugText(debug_output), "KzIpc: refused endpoint " +
                                           platform::WideToUtf8(SocketPath()) +
                                           ": listener is not the owner of the endpoint socket\n");
}

TEST_F(KzIpcTest, ListenerThatDoesNotWelcomeThePipeIsRefused) {
    ASSERT_TRUE(platform::MakeDirectories(EndpointFolder()));
    platform::LocalSocket listener = platform::LocalSocket::Listen(SocketPath());
    ASSERT_TRUE(listener.IsOpen());
    // Accepts and drops the connection at once, as the local object dies with the lambda. The
    // listener belongs to the same user and passes the identity checks, so the result is E_FAIL
    // and not kAccessDenied.
    std::thread mute([&] { platform::LocalSocket connection = listener.Accept(); });
    IKzIpcPipe* pipe = nullptr;
    EXPECT_EQ(Open(&pipe), E_FAIL);
    EXPECT_EQ(pipe, nullptr);
    mute.join();
}

}  // namespace
