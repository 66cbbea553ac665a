// The SPA controller's start-up and SDK log hand-over, driven directly in this process with the
// peers installed: the parts that the host cannot reach before the policy handling exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "PluginTestSupport.h"
#include "modlog/VtLog.h"
#include "plugin/KzSPAImp.h"

namespace {

using kztest::HasLine;
using kztest::LinesOf;
using kztest::LinesStartingWith;

constexpr auto kPatience = std::chrono::seconds(20);

class ControllerTest : public kztest::InstallFolderTest {
  protected:
    ControllerTest() {
        // The SDK's watcher looks at the addresses, and logs, every few milliseconds.
        setenv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "5", 1);
    }
    ~ControllerTest() override {
        if (watching_) {
            CallSdk("StopWatcher");
        }
    }

    // Everything a start-up needs: the SDK, the IPC library and the service.
    void Prepare() {
        InstallSdk();
        PreloadIpcLibrary();
        service_ = StartService();
    }
    // A new report component of the host, with one reference for the caller.
    IKzReport* CreateReport(kzhost::PluginHost& host) {
        void* report = nullptr;
        EXPECT_EQ(host.CreateComponent(&CLSID_KzReport, &report), S_OK);
        return static_cast<IKzReport*>(report);
    }
    void StartWatcher() {
        ASSERT_EQ(CallSdk("WatchLocalIPAndMacAddr"), 0);
        watching_ = true;
    }
    std::vector<kztest::LogLine> Log() const {
        return kztest::ReadModuleLog(MyLog::BuildLogPath());
    }

    std::unique_ptr<kzservice::ServiceEndpoint> service_;
    bool watching_ = false;
};

TEST_F(ControllerTest, LoggedInUserGetsLoginHandlingAtStartUpOnly) {
    Prepare();
    kzhost::PluginHost host;
    for (const char* ticket : {"", "ticket-of-the-user"}) {
        CKzSPAImp controller([ticket] { return std::string(ticket); });
        ASSERT_TRUE(controller.SPAInit(CreateReport(host)));
        controller.ReleaseIpc();
    }
    // Login handling starts by reading the keys; none are stored yet.
    auto handled = LinesOf(Log(), "CKzSPAImp::isLocalKeyExist");
    ASSERT_EQ(handled.size(), 1u) << "only the start-up with a ticket handles a login";
    EXPECT_EQ(handled[0].message, "Read LocalPrivateKey fail!");
}

// What happens to the ticket reader a controller holds, in order.
class ReaderEvents {
  public:
    void Add(const std::string& event) {
        std::lock_guard hold(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }
    bool WaitFor(const std::string& event) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kPatience, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard hold(lock_);
        return events_;
    }
    void Clear() {
        std::lock_guard hold(lock_);
        events_.clear();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Part of the reader: tells when the reader the controller holds is destroyed. Moved-from
// copies tell nothing.
struct DestructionWitness {
    explicit DestructionWitness(std::shared_ptr<ReaderEvents> events) : events(std::move(events)) {}
    DestructionWitness(const DestructionWitness&) = default;
    DestructionWitness(DestructionWitness&& other) noexcept : events(std::move(other.events)) {}
    ~DestructionWitness() {
        if (events != nullptr)
            events->Add("reader destroyed");
    }
    std::shared_ptr<ReaderEvents> events;
};

TEST_F(ControllerTest, DestructionWaitsForTheLoginBeingHandledBeforeItsMembersGo) {
    Prepare();
    auto events = std::make_shared<ReaderEvents>();
    // The start-up finds nobody logged in; the key exchange of the login message reads the
    // ticket slowly, while the controller is being destroyed.
    auto reader = [witness = DestructionWitness(events), calls = 0]() mutable {
        if (++calls == 1)
            return std::string();
        witness.events->Add("reading");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        witness.events->Add("read");
        return std::string("ticket");
    };
    auto controller = std::make_unique<CKzSPAImp>(std::move(reader));
    kzhost::PluginHost host;
    ASSERT_TRUE(controller->SPAInit(CreateReport(host)));
    events->Clear();
    std::vector<kzservice::Delivery> deliveries;
    std::thread login([&] { deliveries = service_->SendLogin(0, 20000); });
    ASSERT_TRUE(events->WaitFor("reading"));
    controller.reset();
    login.join();
    EXPECT_EQ(events->Events(), (std::vector<std::string>{"reading", "read", "reader destroyed"}));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, kzservice::DeliveryStatus::kHandled);
    // No HTTPS library is installed: the exchange ends at the request.
    EXPECT_TRUE(HasLine(Log(), "ERROR", "CKzSPAImp::GetSeverKey", "request fail!"));
}

TEST_F(ControllerTest, SdkLinesReachTheLogAndTheHostOnlyAfterTheTakeOverAndAfterStop) {
    Prepare();
    kzhost::PluginHost host;
    CKzSPAImp controller;
    ASSERT_TRUE(controller.SPAInit(CreateReport(host)));
    StartWatcher();
    // The watcher runs many rounds meanwhile; none of its lines may arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(LinesStartingWith(Log(), "[SPA SDK").empty());
    EXPECT_TRUE(host.Reports()->Lines().empty());

    ASSERT_TRUE(controller.SwitchLogMode(2));
    auto knock = [](const kzhost::ReportLine& line) {
        return line.id == CKzSPAImp::kBusinessLogReportId &&
               line.text.starts_with("knock strategy");
    };
    ASSERT_TRUE(host.Reports()->WaitFor(knock, kPatience));
    auto log = Log();
    EXPECT_FALSE(LinesOf(log, "SystemLog").empty());
    for (const auto& line : LinesOf(log, "SystemLog")) {
        EXPECT_EQ(line.level, "TRACE");
        EXPECT_TRUE(line.message.starts_with("[SPA SDK SystemLog] local addresses"))
            << line.message;
    }
    auto business = LinesOf(log, "BussinessLog");
    ASSERT_FALSE(business.empty());
    EXPECT_TRUE(business[0].message.starts_with("[SPA SDK BussinessLog] knock strategy"));

    // The plug-in's Stop withdraws the IPC side only; business lines keep reaching the host.
    controller.ReleaseIpc();
    std::size_t before = host.Reports()->Lines().size();
    auto another = [&, seen = std::size_t{0}](const kzhost::ReportLine&) mutable {
        return ++seen > before;
    };
    EXPECT_TRUE(host.Reports()->WaitFor(another, kPatience));
}

TEST_F(ControllerTest, TakeOverWithoutTheSdkFails) {
    CKzSPAImp controller;
    EXPECT_FALSE(controller.SPATakeOverLog());
    EXPECT_TRUE(HasLine(Log(), "ERROR", "CKzSPAImp::SPATakeOverLog", "load dll failed."));
}

struct MissingSetter {
    const char* exportName;
    const char* message;
};

void PrintTo(const MissingSetter& missing, std::ostream* out) {
    *out << missing.exportName;
}

class TakeOverWithoutSetter : public ControllerTest,
                              public ::testing::WithParamInterface<MissingSetter> {};

TEST_P(TakeOverWithoutSetter, FailsAndCallsNeitherSetter) {
    InstallSdk(kztest::SdkLacking(GetParam().exportName));
    CKzSPAImp controller;
    // A start-up without a report component stops right after loading the SDK.
    EXPECT_FALSE(controller.SPAInit(nullptr));
    EXPECT_TRUE(HasLine(Log(), "ERROR", "CKzSPAImp::SPAInit", "pSpaReport is empty."));
    EXPECT_FALSE(controller.SPATakeOverLog());
    EXPECT_TRUE(HasLine(Log(), "ERROR", "CKzSPAImp::SPATakeOverLog", GetParam().message));
    for (const std::string& call : SdkJournal()) {
        EXPECT_FALSE(call.starts_with("SetSystemLogger")) << call;
        EXPECT_FALSE(call.starts_with("SetProfessionLogger")) << call;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, TakeOverWithoutSetter,
    ::testing::Values(MissingSetter{"SetSystemLogger", "get pFnSetSystemLogger fail"},
                      MissingSetter{"SetProfessionLogger", "get pFnSetProfessionLogger fail"}),
    [](const ::testing::TestParamInfo<MissingSetter>& info) { return info.param.exportName; });

TEST_F(ControllerTest, ReportReplacedWhileSdkThreadsReport) {
    Prepare();
    StartWatcher();
    CKzSPAImp controller;
    kzhost::PluginHost host;
    ASSERT_TRUE(controller.SPAInit(CreateReport(host)));
    ASSERT_TRUE(controller.SwitchLogMode(2));
    std::atomic<bool> stop{false};
    std::vector<std::thread> sdkThreads;
    for (int i = 0; i < 2; ++i) {
        sdkThreads.emplace_back([&] {
            while (!stop.load()) {
                CKzSPAImp::BussinessLog(0, "line from an SDK thread");
            }
        });
    }
    // Every start-up replaces the component; the one replaced has no other reference left.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(controller.SPAInit(CreateReport(host)));
    }
    stop.store(true);
    for (auto& t : sdkThreads) {
        t.join();
    }
    EXPECT_EQ(host.Reports()->LiveReferences(), 1);
    EXPECT_FALSE(host.Reports()->Lines().empty());
}

}  // namespace
