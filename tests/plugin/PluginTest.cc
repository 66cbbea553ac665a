// The plug-in as the host sees it: the built KzSPA.dll, loaded by path.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "ClientService.h"
#include "PluginTestSupport.h"
#include "platform/text.h"
#include "support/SharedLogReader.h"

namespace {

using kztest::HasLine;
using kztest::LinesOf;
using kztest::PluginTest;

constexpr std::int32_t kSpaPolicy = 151;

TEST_F(PluginTest, ExportHandsOutNewObjectsForThePluginInterfaceOnly) {
    LoadPlugin();
    PFN_KzGetInterface getInterface = host_.Export();

    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(getInterface(&platform::IID_IUnknown, &untouched), E_NOINTERFACE);
    EXPECT_EQ(getInterface(nullptr, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(getInterface(&IID_IKzPlugin, nullptr), E_INVALIDARG);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(getInterface(&IID_IKzPlugin, &first), S_OK);
    ASSERT_EQ(getInterface(&IID_IKzPlugin, &second), S_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first, host_.Plugin());
    static_cast<IKzPlugin*>(first)->Release();
    static_cast<IKzPlugin*>(second)->Release();
}

TEST_F(PluginTest, QueryInterfaceAcceptsIUnknownAndThePluginInterfaceWithAReference) {
    LoadPlugin();
    IKzPlugin* plugin = host_.Plugin();
    void* object = nullptr;
    ASSERT_EQ(plugin->QueryInterface(platform::IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, plugin);
    ASSERT_EQ(plugin->QueryInterface(IID_IKzPlugin, &object), S_OK);
    EXPECT_EQ(object, plugin);
    // The host's reference and the two just added.
    EXPECT_EQ(plugin->AddRef(), 4u);
    object = plugin;
    EXPECT_EQ(plugin->QueryInterface(CLSID_KzReport, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(plugin->Release(), 3u);
    EXPECT_EQ(plugin->Release(), 2u);
    EXPECT_EQ(plugin->Release(), 1u);
}

// Each way a start-up can fail, with what the host gets back and the line that says why.
struct StartFailure {
    const char* name;
    kzhost::HostFailures hostFailures;
    const char* sdk;         // built SDK to install, or null for none
    const char* ipcLibrary;  // IPC library the host has loaded, or null for none
    bool serviceListens;
    platform::HRESULT result;
    const char* function;
    const char* message;
};

void PrintTo(const StartFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class StartFails : public PluginTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFails, WithTheResultAndLineOfItsCause) {
    const StartFailure& c = GetParam();
    if (c.sdk != nullptr) {
        InstallSdk(c.sdk);
    }
    if (c.ipcLibrary != nullptr) {
        PreloadIpcLibrary(c.ipcLibrary);
    }
    std::unique_ptr<kzservice::ServiceEndpoint> service;
    if (c.serviceListens) {
        service = StartService();
    }
    LoadPlugin();
    host_.SetFailures(c.hostFailures);
    EXPECT_EQ(host_.StartPlugin(), c.result);
    auto log = PluginLog();
    EXPECT_TRUE(HasLine(log, "TRACE", "CSPAPlugin::Start", "spa plugin start."));
    EXPECT_TRUE(HasLine(log, "ERROR", c.function, c.message));
    // Any failure inside the controller's start-up is reported as 1, with a line of its own.
    const bool insideStartUp = std::string(c.function) == "CKzSPAImp::SPAInit";
    EXPECT_EQ(HasLine(log, "ERROR", "CSPAPlugin::Start", "spa init fail"), insideStartUp);
    EXPECT_EQ(HasLine(log, "TRACE", "CKzSPAImp::SPAInit", "SPAInit"), insideStartUp);
    if (service != nullptr) {
        EXPECT_EQ(service->ConnectedPipes(), 0u);
    }
}

constexpr platform::HRESULT kHostRefusal = static_cast<platform::HRESULT>(0x80040201u);
const std::string kRefusingRegistration = KZ_IPC_REFUSING_REGISTRATION_PATH;

INSTANTIATE_TEST_SUITE_P(
    Plugin, StartFails,
    ::testing::Values(
        StartFailure{"ReportComponentRefused",
                     {.createComponent = kHostRefusal},
                     nullptr,
                     nullptr,
                     false,
                     kHostRefusal,
                     "CSPAPlugin::Start",
                     "create report fail"},
        StartFailure{"PolicyRefused",
                     {.registerPolicy = kHostRefusal},
                     nullptr,
                     nullptr,
                     false,
                     kHostRefusal,
                     "CSPAPlugin::Start",
                     "spa register policy[151] fail."},
        StartFailure{
            "SdkMissing", {}, nullptr, nullptr, false, 1, "CKzSPAImp::SPAInit", "load dll failed."},
        StartFailure{"NullReport",
                     {.nullReport = true},
                     kztest::kBuiltSdk,
                     kztest::kBuiltIpcLibrary,
                     true,
                     1,
                     "CKzSPAImp::SPAInit",
                     "pSpaReport is empty."},
        StartFailure{"IpcLibraryMissing",
                     {},
                     kztest::kBuiltSdk,
                     nullptr,
                     false,
                     1,
                     "CKzSPAImp::SPAInit",
                     "create rtp pipe fail"},
        StartFailure{"ServiceNotListening",
                     {},
                     kztest::kBuiltSdk,
                     kztest::kBuiltIpcLibrary,
                     false,
                     1,
                     "CKzSPAImp::SPAInit",
                     "create rtp pipe fail"},
        StartFailure{"RegistrationRefused",
                     {},
                     kztest::kBuiltSdk,
                     KZ_IPC_REFUSING_REGISTRATION_PATH,
                     false,
                     1,
                     "CKzSPAImp::SPAInit",
                     "Register ipc fail"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST_F(PluginTest, RefusedSubscriptionKeepsTheReportComponentUntilStop) {
    LoadPlugin();
    host_.SetFailures({.registerPolicy = kHostRefusal});
    EXPECT_EQ(host_.StartPlugin(), kHostRefusal);
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
    // A host going away passes no host: the component is released, nothing is unsubscribed.
    EXPECT_EQ(host_.StopPlugin(/*withHost=*/false), 0);
    EXPECT_EQ(host_.Reports()->LiveReferences(), 0);
    EXPECT_EQ(host_.PolicyCalls().size(), 1u);
}

TEST_F(PluginTest, FailedStartUpKeepsTheSubscriptionAndAcceptsPolicies) {
    LoadPlugin();
    EXPECT_EQ(host_.StartPlugin(), 1);
    EXPECT_EQ(host_.Subscriptions(), std::vector<std::int32_t>{kSpaPolicy});
    // The start-up gave back the reference it was handed; the plug-in holds the component.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
    EXPECT_EQ(host_.DeliverPolicy(kSpaPolicy, "{}", 2), 0);
    EXPECT_EQ(host_.StopPlugin(), 0);
    EXPECT_TRUE(host_.Subscriptions().empty());
    EXPECT_EQ(host_.Reports()->LiveReferences(), 0);
}

// The company configuration's lines in the client's shared log, as "LEVEL: message"; each
// header must be the short one with function that the plug-in's module writes on this thread.
std::vector<std::string> CompanyConfigLines() {
    const std::regex header(R"(\[([ A-Z]{5})\]\[hh:mm:ss\.mmm\]\[(.*)\]\[KzSPA\.dll->)"
                            R"(CompanyBasicConfig@\d+@OnRefreshConfig\]: +)");
    std::vector<std::string> lines;
    for (const std::string& line : kztest::SharedLogLines()) {
        if (line.find("->CompanyBasicConfig@") == std::string::npos)
            continue;
        std::smatch match;
        const std::string masked = kztest::MaskTime(line);
        if (!std::regex_search(masked, match, header, std::regex_constants::match_continuous) ||
            match[2] != kztest::ProcessField()) {
            ADD_FAILURE() << line;
            continue;
        }
        std::string level = match[1];
        level.erase(0, level.find_first_not_of(' '));
        lines.push_back(level + ": " + kztest::MessageOf(line));
    }
    return lines;
}

TEST_F(PluginTest, PolicyDocumentsReachThePolicyObjectSetBySet) {
    std::ofstream(installDir() / "KzLogEx.ini", std::ios::binary) << "[Local]\r\nLogLevel=5\r\n";
    Install("KzCommon.dll", KZ_COMMON_LIBRARY_PEER);
    LoadPlugin();
    // Not started: the policy object has no controller, so every named set fails.
    const std::string document =
        R"({"Configs":[{"Name":"first","Details":{"spa_fwknop_enable":"1"}},{"Name":""},)"
        R"({"Name":"last"}]})";
    EXPECT_EQ(host_.DeliverPolicy(kSpaPolicy, document.data(),
                                  static_cast<std::int32_t>(document.size())),
              0);
    EXPECT_EQ(host_.DeliverPolicy(kSpaPolicy, "[]", 2), 0);
    const std::string enter = "TRACE: [CCompanyCFGBase::OnRefreshConfig] Enter.";
    EXPECT_EQ(CompanyConfigLines(),
              (std::vector<std::string>{
                  enter,
                  "TRACE: [CCompanyCFGBase::OnRefreshConfig] Json date: " + document,
                  "ERROR: OnRefreshSet failed.",
                  "ERROR: JsonParse: get Name failed.",
                  "ERROR: OnRefreshSet failed.",
                  enter,
                  "ERROR: [CCompanyCFGBase::OnRefreshConfig] Json parse failed.",
              }));
}

TEST_F(PluginTest, RefusedRegistrationLeavesThePipeOpenUntilStop) {
    InstallSdk();
    platform::ModuleHandle ipc = PreloadIpcLibrary(kRefusingRegistration);
    auto pipeReferences =
        reinterpret_cast<int (*)()>(platform::GetModuleExport(ipc, "FixturePipeReferences"));
    ASSERT_NE(pipeReferences, nullptr);
    LoadPlugin();
    EXPECT_EQ(host_.StartPlugin(), 1);
    EXPECT_EQ(pipeReferences(), 1);
    EXPECT_EQ(host_.StopPlugin(), 0);
    EXPECT_EQ(pipeReferences(), 0);
}

TEST_F(PluginTest, StartWithoutAHostIsRefused) {
    LoadPlugin();
    EXPECT_EQ(host_.Plugin()->Start(nullptr), E_POINTER);
    EXPECT_TRUE(LinesOf(PluginLog(), "CKzSPAImp::SPAInit").empty());
}

TEST_F(PluginTest, StopBeforeStartOnlyUnsubscribes) {
    LoadPlugin();
    EXPECT_EQ(host_.StopPlugin(), 0);
    auto calls = host_.PolicyCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, kzhost::PolicyCall::kUnregister);
    EXPECT_EQ(calls[0].policy, kSpaPolicy);
    EXPECT_EQ(calls[0].plugin, host_.Plugin());
    EXPECT_TRUE(LinesOf(PluginLog(), "CKzSPAImp::SPAInit").empty());
}

TEST_F(PluginTest, OnCallbackAcceptsOnlyTheSpaPolicyAndSkipsEmptyDocuments) {
    LoadPlugin();
    const char document[] = "{\"not\":\"terminated\"}XYZ";
    struct Case {
        std::int32_t policy;
        const char* text;
        std::int32_t length;
    };
    const Case cases[] = {
        {150, document, 20},         // another policy
        {kSpaPolicy, nullptr, 20},   // no text
        {kSpaPolicy, document, 0},   // no length
        {kSpaPolicy, document, -1},  // a length that describes nothing
        {kSpaPolicy, document, 20},  // the document, without its terminator
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_.DeliverPolicy(c.policy, c.text, c.length), 0);
    }
    auto lines = LinesOf(PluginLog(), "CSPAPlugin::OnCallback");
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    EXPECT_EQ(lines[0].level, "TRACE");
    EXPECT_EQ(lines[0].message, "CSPAPlugin OnCallback Start");
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].message, "spa plugin receive wrong policy[150]");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, "CSPAPlugin OnCallback Start");
    }
}

// Started against the SDK, the IPC library the host has loaded, and a listening service.
class ConnectedPluginTest : public PluginTest {
  protected:
    void SetUp() override {
        InstallSdk();
        PreloadIpcLibrary();
        service_ = StartService();
        ASSERT_NE(service_, nullptr);
        LoadPlugin();
    }
    void Start() {
        ASSERT_EQ(host_.StartPlugin(), 0);
        ASSERT_TRUE(service_->WaitForPipes(1, kWaitMs));
    }
    // Sends a login message to every pipe and counts those whose handler ran.
    int HandledLogins(std::uint32_t argument) {
        int handled = 0;
        for (const auto& delivery : service_->SendLogin(argument, kWaitMs)) {
            if (delivery.status == kzservice::DeliveryStatus::kHandled) {
                EXPECT_EQ(delivery.result, 0u);
                ++handled;
            }
        }
        return handled;
    }

    static constexpr std::uint32_t kWaitMs = 20000;
    std::unique_ptr<kzservice::ServiceEndpoint> service_;
};

TEST_F(ConnectedPluginTest, StartOpensThePipeAndLoginMessagesReachTheController) {
    Start();
    auto pipes = service_->Pipes();
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].params, (std::array<std::uint32_t, 4>{1, 0, 80, 2}));
    EXPECT_TRUE(LinesOf(PluginLog(), "CKzSPAImp::isLocalKeyExist").empty())
        << "nobody is logged in: no login handling at start";
    EXPECT_EQ(HandledLogins(7), 1);
    auto log = PluginLog();
    // The login handling reads the keys first; none are stored yet.
    EXPECT_TRUE(HasLine(log, "ERROR", "CKzSPAImp::isLocalKeyExist", "Read LocalPrivateKey fail!"));
    EXPECT_TRUE(HasLine(log, "TRACE", "CKzSPAImp::SPAInit", "SPAInit"));
    for (const char* function : {"CSPAPlugin::Start", "CKzSPAImp::SPAInit"})
        EXPECT_EQ(LinesOf(log, function).size(), 1u) << function;
    // The plug-in's component and the process-wide reference.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 2);
}

TEST_F(ConnectedPluginTest, StopWithdrawsTheHandlerAndStartAfterStopRegistersAnew) {
    Start();
    EXPECT_EQ(host_.StopPlugin(), 0);
    EXPECT_TRUE(host_.Subscriptions().empty());
    EXPECT_EQ(HandledLogins(1), 0);
    // Only the process-wide reference is left.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);

    EXPECT_EQ(host_.StartPlugin(), 0);
    EXPECT_EQ(HandledLogins(2), 1);
    EXPECT_EQ(host_.Subscriptions(), std::vector<std::int32_t>{kSpaPolicy});
    // The new component twice; the first one was released when the second replaced it.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 2);
}

TEST_F(ConnectedPluginTest, StopWithoutAHostStillWithdrawsTheHandler) {
    Start();
    EXPECT_EQ(host_.StopPlugin(/*withHost=*/false), 0);
    EXPECT_EQ(HandledLogins(1), 0);
    EXPECT_EQ(host_.Subscriptions(), std::vector<std::int32_t>{kSpaPolicy});
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
}

TEST_F(ConnectedPluginTest, ReleasingAStartedPluginWithdrawsTheHandler) {
    Start();
    host_.ReleasePlugin();
    EXPECT_EQ(HandledLogins(1), 0);
    // The process-wide reference stays while the module is loaded, and goes with it.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
    host_.UnloadPlugin();
    EXPECT_FALSE(platform::IsModuleLoaded(platform::Utf8ToWide(KZ_SPA_MODULE)));
    EXPECT_EQ(host_.Reports()->LiveReferences(), 0);
}

// With the client's common library installed, start-up reads the user's ticket: a user who is
// logged in already gets login handling at once, before any login message.
struct StartUpLogin {
    const char* name;
    bool loggedIn;
};

class StartUpLoginTest : public ConnectedPluginTest,
                         public ::testing::WithParamInterface<StartUpLogin> {
  protected:
    // The plug-in object takes its common-configuration reference when it is made: the library
    // must be there before the plug-in is loaded.
    void SetUp() override {
        Install("KzCommon.dll", KZ_COMMON_LIBRARY_PEER);
        ConnectedPluginTest::SetUp();
    }
};

TEST_P(StartUpLoginTest, LoginHandlingRunsAtStartOnlyForALoggedInUser) {
    ASSERT_TRUE(GetParam().loggedIn ? kzcommon::LogIn("ticket-1", "uid-1") : kzcommon::LogOut());
    Start();
    // Each login handling starts by reading the keys; none are stored yet.
    const std::string firstStep = "CKzSPAImp::isLocalKeyExist";
    auto atStart = LinesOf(PluginLog(), firstStep);
    EXPECT_EQ(atStart.size(), GetParam().loggedIn ? 1u : 0u);
    EXPECT_EQ(HandledLogins(5), 1);
    EXPECT_EQ(LinesOf(PluginLog(), firstStep).size(), atStart.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Users, StartUpLoginTest,
                         ::testing::Values(StartUpLogin{"LoggedIn", true},
                                           StartUpLogin{"NobodyLoggedIn", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
