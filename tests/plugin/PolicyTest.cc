// Policy 151 through the host into the built plug-in: what reaches the SDK (its journal holds the
// knock-strategy text byte for byte), the secure store and the tunnel process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "store/SpaEntries.h"
#include "store/VtVhdMgr.h"
#include "tunnel/TunnelProcess.h"

namespace {

namespace fs = std::filesystem;
using kztest::LinesOf;

constexpr std::int32_t kSpaPolicy = 151;

// The Details object of one SPA policy, its five flags given in the order of the policy keys.
std::string Policy(const char* spa, const char* tcp, const char* udp, const char* icmp,
                   const char* upload) {
    return std::string("{\"spa_fwknop_enable\":\"") + spa + "\",\"tcp_knock_enable\":\"" + tcp +
           "\",\"udp_knock_enable\":\"" + udp + "\",\"icmp_knock_enable\":\"" + icmp +
           "\",\"knock_log_upload\":\"" + upload + "\"}";
}
const std::string kAllOn = Policy("1", "1", "1", "1", "1");

// The SDK's journal line for a strategy handed over in the styled writer's form.
std::string Strategy(int icmp, int tcp, int udp) {
    return "SetKnockStrategy issendicmp=" + std::to_string(icmp) +
           " issendtcp=" + std::to_string(tcp) + " issendudp=" + std::to_string(udp) +
           R"( text={\n   "issendicmp" : )" + std::to_string(icmp) + R"(,\n   "issendtcp" : )" +
           std::to_string(tcp) + R"(,\n   "issendudp" : )" + std::to_string(udp) + R"(\n}\n)";
}
const std::string kWatch = "WatchLocalIPAndMacAddr started";
const std::string kStop = "StopWatcher stopped";
const std::string kLoggers2[] = {"SetSystemLogger callback=set mode=2",
                                 "SetProfessionLogger callback=set mode=2"};
const std::string kLoggers0[] = {"SetSystemLogger callback=set mode=0",
                                 "SetProfessionLogger callback=set mode=0"};

struct PolicyCase {
    const char* name;
    std::vector<std::string> details;  // one document each; empty: a set without "Details"
    std::vector<std::string> sdkCalls;
    // Every ERROR line and every line of ParseConfig, as "function: message".
    std::vector<std::string> problems;
    // The five stored flags in the order of the policy keys: '1', '0', or '-' for no entry.
    std::string stored;
    std::size_t notifications;
    std::string sdk = kztest::kBuiltSdk;
    const char* refusedEntry = nullptr;  // an entry the store cannot write
    bool tunnelRuns = true;
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
    *out << c.name;
}

class PolicyThroughHost : public kztest::PluginTest,
                          public ::testing::WithParamInterface<PolicyCase> {
  protected:
    void SetUp() override {
        const PolicyCase& c = GetParam();
        setenv("KZ_NOTIFY_WAIT_MS", "10", 1);
        setenv("KZ_NOTIFY_ATTEMPTS", "1", 1);
        InstallControllerPeers(c.sdk);
        if (c.refusedEntry != nullptr) {
            // A folder in an entry's place, on the disk and in the backup folder: no file can
            // replace it.
            fs::create_directories(root() / "drives/Z" / c.refusedEntry);
            fs::permissions(root() / "drives/Z", fs::perms::owner_all);
            fs::create_directories(root() / "ProgramData/Vantrel/Kmrs/VtVHD" / c.refusedEntry);
        }
        PreloadIpcLibrary();
        service_ = StartService();
        ASSERT_NE(service_, nullptr);
        if (c.tunnelRuns) {
            tunnel_ = std::make_unique<kztest::TunnelProcess>(root());
            ASSERT_TRUE(tunnel_->WaitUntilListening());
        }
        LoadPlugin();
        ASSERT_EQ(host_.StartPlugin(), 0);
    }
    void TearDown() override {
        // The watcher's thread calls into the plug-in; it ends before the process does.
        CallSdk("StopWatcher");
    }

    // Delivers one document holding one set; true when the policy path ended successfully.
    bool Deliver(const std::string& details) {
        const std::size_t before = Successes();
        std::string document = R"({"Configs":[{"Name":"spa")";
        if (!details.empty())
            document += R"(,"Details":)" + details;
        document += "}]}";
        EXPECT_EQ(host_.DeliverPolicy(kSpaPolicy, document.data(),
                                      static_cast<std::int32_t>(document.size())),
                  0);
        return Successes() > before;
    }
    std::size_t Successes() const {
        std::size_t count = 0;
        for (const auto& line : LinesOf(PluginLog(), "CKzSPAImp::OnRefreshConfig"))
            count += line.message == "OnRefreshConfig succ" ? 1 : 0;
        return count;
    }
    std::vector<std::string> Problems() const {
        std::vector<std::string> lines;
        for (const auto& line : PluginLog()) {
            if (line.level == "ERROR" || line.function == "CKzSPAImp::ParseConfig")
                lines.push_back(line.function + ": " + line.message);
        }
        return lines;
    }
    // The flags as the store holds them, read by a store of this process.
    static std::string StoredFlags() {
        std::string flags;
        for (const char* entry : kSpaFlagEntries) {
            std::string value;
            flags += SecureStore().ReadData(entry, value) ? value : "-";
        }
        return flags;
    }
    // The flags as the tunnel journals them after a signal.
    static std::string TunnelFlags(const std::string& stored) {
        std::string text;
        for (std::size_t i = 0; i < kSpaFlagEntries.size(); ++i) {
            text += std::string(" ") + kSpaFlagEntries[i] + "=\"" + stored[i] + "\"";
        }
        return text;
    }

    std::unique_ptr<kzservice::ServiceEndpoint> service_;
    std::unique_ptr<kztest::TunnelProcess> tunnel_;
};

TEST_P(PolicyThroughHost, ReachesTheSdkTheStoreAndTheTunnel) {
    const PolicyCase& c = GetParam();
    std::size_t notified = 0;
    for (const std::string& details : c.details) {
        // The tunnel reads after each signal before the next delivery signals again.
        if (Deliver(details) && tunnel_ != nullptr) {
            ASSERT_TRUE(tunnel_->WaitForJournal("signal " + std::to_string(++notified) + ": "));
        }
    }
    EXPECT_EQ(notified, c.notifications);
    EXPECT_EQ(SdkJournal(), c.sdkCalls);
    EXPECT_EQ(Problems(), c.problems);
    EXPECT_EQ(StoredFlags(), c.stored);
    if (notified > 0) {
        const std::string last = tunnel_->Journal().back();
        EXPECT_TRUE(last.ends_with(TunnelFlags(c.stored))) << last;
    }
}

const std::string kParseFailed = "CKzSPAImp::OnRefreshConfig: ParseConfig failed.";

INSTANTIATE_TEST_SUITE_P(
    Policies, PolicyThroughHost,
    ::testing::Values(
        PolicyCase{"AllOnTwiceStartsTheWatcherOnce",
                   {kAllOn, kAllOn},
                   {kWatch, Strategy(1, 1, 1), kLoggers2[0], kLoggers2[1], Strategy(1, 1, 1)},
                   {},
                   "11111",
                   2},
        PolicyCase{"OnlyUdp",
                   {Policy("1", "0", "1", "0", "0")},
                   {kWatch, Strategy(0, 0, 1)},
                   {},
                   "10100",
                   1},
        PolicyCase{"SpaOffStopsTheWatcherAndSendsNoTransport",
                   {Policy("1", "1", "1", "1", "0"), Policy("0", "1", "1", "1", "0")},
                   {kWatch, Strategy(1, 1, 1), kStop, Strategy(0, 0, 0)},
                   {},
                   "01110",
                   2},
        PolicyCase{"SpaOffWithLogUploadWhileUploadingSwitchesTheModeTwice",
                   {kAllOn, Policy("0", "0", "0", "0", "1")},
                   {kWatch, Strategy(1, 1, 1), kLoggers2[0], kLoggers2[1], kStop, kLoggers0[0],
                    kLoggers0[1], Strategy(0, 0, 0), kLoggers2[0], kLoggers2[1]},
                   {},
                   "00001",
                   2},
        PolicyCase{"TrueMeansOff",
                   {Policy("1", "true", "0", "1", "true")},
                   {kWatch, Strategy(1, 0, 0)},
                   {},
                   "10010",
                   1},
        PolicyCase{"KeyGivenAsANumber",
                   {R"({"spa_fwknop_enable":"1","tcp_knock_enable":"1","udp_knock_enable":1,)"
                    R"("icmp_knock_enable":"1","knock_log_upload":"1"})"},
                   {},
                   {"CKzSPAImp::ParseConfig: request ticket json: Get key = \"udp_knock_enable\" "
                    "failed.",
                    kParseFailed},
                   "-----",
                   0},
        PolicyCase{
            "SetWithoutDetails",
            {""},
            {},
            {"CKzSPAImp::ParseConfig: [CKzSPAImp::ParseConfig] parse json failed.", kParseFailed},
            "-----",
            0},
        PolicyCase{"SdkWithoutSetKnockStrategy",
                   {kAllOn},
                   {kWatch},
                   {"CKzSPAImp::ControlSpaType: pFnSetKnockStrategy fail",
                    "CKzSPAImp::OnRefreshConfig: ControlSpaType failed."},
                   "-----",
                   0,
                   kztest::SdkLacking("SetKnockStrategy")},
        PolicyCase{"StoreRefusesAnEntryBeforeTheLogModeAndTheNotification",
                   {kAllOn},
                   {kWatch, Strategy(1, 1, 1)},
                   {"CKzSPAImp::SaveConfigToLocal: Write udp_knock_enable fail!",
                    "CKzSPAImp::OnRefreshConfig: SaveConfigToLocal failed."},
                   "11---",
                   0,
                   kztest::kBuiltSdk,
                   kUdpKnockEntry},
        // The mode is taken although the setters could not be called: the same policy again
        // does not try again, and is notified.
        PolicyCase{"SdkWithoutALoggerSetter",
                   {kAllOn, kAllOn},
                   {kWatch, Strategy(1, 1, 1), Strategy(1, 1, 1)},
                   {"CKzSPAImp::SPATakeOverLog: get pFnSetSystemLogger fail",
                    "CKzSPAImp::OnRefreshConfig: SPATakeOverLog failed."},
                   "11111",
                   1,
                   kztest::SdkLacking("SetSystemLogger")},
        PolicyCase{"TunnelNotRunning",
                   {Policy("1", "1", "0", "0", "0")},
                   {kWatch, Strategy(0, 1, 0)},
                   {"CSpaKeyEvtNotify::NotifyPolRlvSetEvt: Notify spa key SetEvt failed , exist? 0",
                    "CKzSPAImp::UpdateQuillnetKey: SyncKeyToQuillnet attempt 1 of 1 failed",
                    "CKzSPAImp::UpdateQuillnetKey: UpdateQuillnetKey try three times",
                    "CKzSPAImp::OnRefreshConfig: UpdateQuillnetKey failed."},
                   "11000",
                   0,
                   kztest::kBuiltSdk,
                   nullptr,
                   false}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

}  // namespace
