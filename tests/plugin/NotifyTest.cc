// The key-changed notification: the notifier on the event, the controller's attempts with
// short waits, with and without the tunnel peer, and the tunnel reading what was just stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "EntryReport.h"
#include "PluginTestSupport.h"
#include "interfaces/KeyChangedEvent.h"
#include "modlog/VtLog.h"
#include "platform/named_object.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "plugin/KzSPAImp.h"
#include "plugin/NotifySettings.h"
#include "plugin/SpaKeyEvtNotify.h"
#include "store/VtVhdMgr.h"
#include "tunnel/TunnelProcess.h"

namespace {

using kztest::HasLine;
using kztest::LinesOf;

// These names select log lines by the function that wrote them, so a renamed function must be
// changed here too.
constexpr const char* kNotifyFunction = "CSpaKeyEvtNotify::NotifyPolRlvSetEvt";
constexpr const char* kUpdateFunction = "CKzSPAImp::UpdateQuillnetKey";
// Compared as a whole message, both in the module log and in the child's debugger output.
constexpr const char* kMissingLine = "Notify spa key SetEvt failed , exist? 0";

// Collects the debugger output of this module while it exists.
class DebugCapture {
  public:
    // The installed callback holds this, so the object must stay in place while it is registered.
    // The members are initialised before the constructor body registers it.
    explicit DebugCapture(std::function<void(const std::string&)> onLine = {})
        : onLine_(std::move(onLine)) {
        platform::SetDebugOutputCapture([this](std::wstring_view text) {
            std::string line = platform::WideToUtf8(text);
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            // Runs with the mutex held: onLine must not call Lines() or write debugger output
            // itself, as either would lock the same non-recursive mutex again. An empty function,
            // the default, is skipped.
            if (onLine_)
                onLine_(line);
        });
    }
    // Unregisters before the members are destroyed, so no later line reaches a dead mutex or
    // vector.
    ~DebugCapture() { platform::SetDebugOutputCapture({}); }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::function<void(const std::string&)> onLine_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class NotifyTest : public kztest::InstallFolderTest {
  protected:
    // Keeps failing updates short. With the default of 5000 ms, the case with 100 attempts would
    // wait for more than eight minutes; with 20 ms it takes about two seconds.
    NotifyTest() { setenv(kNotifyWaitVariable, "20", 1); }
    std::vector<kztest::LogLine> Log() const {
        return kztest::ReadModuleLog(MyLog::BuildLogPath());
    }
    // Gives "LEVEL message" for the controller's function only, in log order; the notifier's own
    // lines are left out and counted separately.
    std::vector<std::string> UpdateLines() const {
        std::vector<std::string> lines;
        for (const auto& line : LinesOf(Log(), kUpdateFunction))
            lines.push_back(line.level + " " + line.message);
        return lines;
    }
};

TEST_F(NotifyTest, AnExistingEventIsSetAlsoWhenItIsSignalledAlready) {
    for (platform::EventReset reset :
         {platform::EventReset::kAuto, platform::EventReset::kManual}) {
        // The event is released at the end of each pass, before the other kind is created under
        // the same name.
        auto event = platform::CreateNamedEvent(kKeyChangedEventName, reset, false, nullptr);
        ASSERT_NE(event, nullptr);
        CSpaKeyEvtNotify notify;
        EXPECT_TRUE(notify.NotifyPolRlvSetEvt());
        EXPECT_TRUE(notify.NotifyPolRlvSetEvt()) << "signalled already";
        // A wait of 0 ms only polls; the result 0 means the event was signalled.
        EXPECT_EQ(platform::WaitForEvent(*event, 0), 0u);
    }
    // Success is silent: the notifier logs nothing when the event could be set.
    EXPECT_TRUE(LinesOf(Log(), kNotifyFunction).empty());
}

TEST_F(NotifyTest, WithoutTheEventTheLineSaysItDoesNotExist) {
    EXPECT_FALSE(CSpaKeyEvtNotify().NotifyPolRlvSetEvt());
    EXPECT_TRUE(HasLine(Log(), "ERROR", kNotifyFunction, kMissingLine));
}

// Switches to the unprivileged account and notifies: 0 when refused with the "0" line.
KZ_TEST_CHILD(notify_as_nobody) {
    constexpr uid_t kNobody = 65534;
    // The group must be changed first, because after setuid the process no longer has the right to
    // change it. The exit codes tell the outcomes apart: 3 no switch, 1 the event was set, 2
    // refused without the expected line.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return 3;
    DebugCapture capture;
    if (CSpaKeyEvtNotify().NotifyPolRlvSetEvt())
        return 1;
    // Reads the debugger output rather than the module log, so the result does not depend on this
    // account being able to write the log.
    const auto lines = capture.Lines();
    return std::find(lines.begin(), lines.end(), kMissingLine) != lines.end() ? 0 : 2;
}

TEST_F(NotifyTest, AnEventTheCallerMayNotSetCountsAsMissing) {
    // Only root can switch the child to another account.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under a second account";
    // Another account may reach the folder of named objects, but not this owner-only event.
    auto event = platform::CreateNamedEvent(kKeyChangedEventName, platform::EventReset::kAuto,
                                            false, nullptr);
    ASSERT_NE(event, nullptr);
    // Both folders must be open to other accounts. Otherwise the child would already be stopped at
    // the folder and the event's own permissions would not be tested.
    for (const std::filesystem::path& folder : {root().path(), root() / "run"})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(kztest::RunChild("notify_as_nobody"), 0);
    // The timeout shows that the child did not set the event, beyond merely reporting failure.
    EXPECT_EQ(platform::WaitForEvent(*event, 0), platform::kWaitTimeout);
}

// A null value leaves the variable unset; attempts is the count the controller must then make.
struct AttemptSetting {
    const char* value;
    std::uint32_t attempts;
};

// GoogleTest finds this overload by argument type. The null check matters because streaming a null
// char pointer is undefined.
void PrintTo(const AttemptSetting& setting, std::ostream* out) {
    *out << (setting.value != nullptr ? setting.value : "(unset)");
}

// WithParamInterface adds the parameter to a fixture that is not parameterised, so the short wait
// and the log helpers are kept.
class UpdateWithoutTunnel : public NotifyTest,
                            public ::testing::WithParamInterface<AttemptSetting> {};

TEST_P(UpdateWithoutTunnel, FailsAfterEveryAttempt) {
    if (GetParam().value != nullptr)
        setenv(kNotifyAttemptsVariable, GetParam().value, 1);
    CKzSPAImp controller;
    EXPECT_FALSE(controller.UpdateQuillnetKey());
    // One start line, one error per attempt and one closing line: the setting "2" gives four
    // lines. The closing text says "three times" whatever the count is.
    std::vector<std::string> expected = {"TRACE SyncKeyToQuillnet Start"};
    const std::string of = " of " + std::to_string(GetParam().attempts) + " failed";
    for (std::uint32_t attempt = 1; attempt <= GetParam().attempts; ++attempt)
        expected.push_back("ERROR SyncKeyToQuillnet attempt " + std::to_string(attempt) + of);
    expected.push_back("ERROR UpdateQuillnetKey try three times");
    EXPECT_EQ(UpdateLines(), expected);
    // Each attempt calls the notifier once, and each call logs its own failure.
    EXPECT_EQ(LinesOf(Log(), kNotifyFunction).size(), GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(Attempts, UpdateWithoutTunnel,
                         ::testing::Values(AttemptSetting{nullptr, 3}, AttemptSetting{"2", 2},
                                           AttemptSetting{"100", 100}),
                         [](const ::testing::TestParamInfo<AttemptSetting>& info) {
                             // Test names may hold only letters, digits and underscores, so null
                             // becomes "Default" and "2" becomes "Setting2".
                             return info.param.value == nullptr
                                        ? std::string("Default")
                                        : "Setting" + std::string(info.param.value);
                         });

TEST_F(NotifyTest, AnEventCreatedDuringTheWaitIsFoundByTheNextAttempt) {
    // The tunnel process comes up right after the first attempt failed.
    std::unique_ptr<platform::NamedEvent> event;
    // The callback creates the event while the first failure is being reported, so it exists
    // before the second attempt. The event is declared before the capture and thus outlives it.
    // The space after the 1 keeps attempts 10 and up from matching.
    DebugCapture capture([&](const std::string& line) {
        if (line.starts_with("SyncKeyToQuillnet attempt 1 "))
            event = platform::CreateNamedEvent(kKeyChangedEventName, platform::EventReset::kAuto,
                                               false, nullptr);
    });
    CKzSPAImp controller;
    EXPECT_TRUE(controller.UpdateQuillnetKey());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(platform::WaitForEvent(*event, 0), 0u);
    // The second attempt succeeds without a line, and the closing error must be absent.
    EXPECT_EQ(UpdateLines(), (std::vector<std::string>{"TRACE SyncKeyToQuillnet Start",
                                                       "ERROR SyncKeyToQuillnet attempt 1 of 3 "
                                                       "failed"}));
}

TEST_F(NotifyTest, TheRunningTunnelIsSignalledOnceAndReadsWhatWasJustStored) {
    Install("plugins/VtQivutils.dll", KZ_QIVUTILS_PEER);
    Install("plugins/DataProtection/VtVHD.dll", KZ_VTVHD_PEER);
    kztest::TunnelProcess tunnel(root());
    ASSERT_TRUE(tunnel.WaitUntilListening());
    // knock_log_upload is left out, so the tunnel has to report it as missing. The spelling
    // "sever_public_key" is the entry's name and appears the same way in the journal.
    const std::pair<const char*, const char*> entries[] = {{"local_private_key", "private key"},
                                                           {"sever_public_key", "server key"},
                                                           {"spa_fwknop_enable", "1"},
                                                           {"tcp_knock_enable", "0"},
                                                           {"udp_knock_enable", "1"},
                                                           {"icmp_knock_enable", "0"}};
    // Everything is stored before the update, because the tunnel reads the entries when it is
    // signalled.
    for (const auto& [name, value] : entries)
        ASSERT_TRUE(SecureStore().WriteData(name, value));

    CKzSPAImp controller;
    ASSERT_TRUE(controller.UpdateQuillnetKey());
    EXPECT_EQ(UpdateLines(), std::vector<std::string>{"TRACE SyncKeyToQuillnet Start"});
    // Without this wait, SIGTERM could arrive before the tunnel had handled the event.
    ASSERT_TRUE(tunnel.WaitForJournal("signal 1: "));
    ASSERT_TRUE(tunnel.process().Signal(SIGTERM));
    ASSERT_EQ(tunnel.process().Wait(), 0);
    const auto journal = tunnel.Journal();
    // Fatal on a mismatch, since the lines below index the journal. Exactly three lines also rules
    // out a second signal.
    ASSERT_EQ(journal.size(), 3u) << "listening, one signal, stopped";
    // The two keys appear only as SHA-256 digests, the switches as plain values.
    EXPECT_EQ(journal[1],
              "signal 1: local_private_key sha256=" + kztunnel::Sha256Hex("private key") +
                  " sever_public_key sha256=" + kztunnel::Sha256Hex("server key") +
                  " spa_fwknop_enable=\"1\" tcp_knock_enable=\"0\" udp_knock_enable=\"1\" "
                  "icmp_knock_enable=\"0\" knock_log_upload missing");
    EXPECT_EQ(journal[2], "stopped");
}

// An unset variable and a refused value both give the default; refused marks the cases that must
// also write a line.
struct SettingCase {
    const char* variable;
    const char* value;
    std::uint32_t expected;
    bool refused;
};

void PrintTo(const SettingCase& setting, std::ostream* out) {
    *out << setting.variable << "=" << (setting.value ? setting.value : "(unset)");
}

class NotifySettingValue : public ::testing::TestWithParam<SettingCase> {};

TEST_P(NotifySettingValue, IsUsedOrRefusedWithOneLine) {
    const SettingCase& setting = GetParam();
    if (setting.value != nullptr)
        setenv(setting.variable, setting.value, 1);
    DebugCapture capture;
    // The string_view makes this a comparison of text instead of pointers. It selects which of the
    // two readers is called.
    const bool wait = std::string_view(setting.variable) == kNotifyWaitVariable;
    EXPECT_EQ(wait ? NotifyWaitMs() : NotifyAttempts(), setting.expected);
    const auto lines = capture.Lines();
    // Must be fatal, because lines[0] is read below when a refusal is expected.
    ASSERT_EQ(lines.size(), setting.refused ? 1u : 0u);
    if (setting.refused) {
        // For "5s" the line starts with the variable name and : ", and ends with "; the default
        // 5000 is used". In refused cases expected is therefore also the default.
        EXPECT_TRUE(lines[0].starts_with(std::string(setting.variable) + ": \"")) << lines[0];
        EXPECT_TRUE(
            lines[0].ends_with("; the default " + std::to_string(setting.expected) + " is used"))
            << lines[0];
    }
}

// The two ranges differ: a wait of 0 is valid, while attempts must lie between 1 and 100.
// 4294967296 is one more than 32 bits can hold and must be refused, not wrapped to 0; 4294967295
// fits but exceeds 100.
INSTANTIATE_TEST_SUITE_P(
    Values, NotifySettingValue,
    ::testing::Values(SettingCase{kNotifyWaitVariable, nullptr, 5000, false},
                      SettingCase{kNotifyWaitVariable, "250", 250, false},
                      SettingCase{kNotifyWaitVariable, "0", 0, false},
                      SettingCase{kNotifyWaitVariable, "5s", 5000, true},
                      SettingCase{kNotifyWaitVariable, "-1", 5000, true},
                      SettingCase{kNotifyWaitVariable, "4294967296", 5000, true},
                      SettingCase{kNotifyAttemptsVariable, nullptr, 3, false},
                      SettingCase{kNotifyAttemptsVariable, "7", 7, false},
                      SettingCase{kNotifyAttemptsVariable, "100", 100, false},
                      SettingCase{kNotifyAttemptsVariable, "101", 3, true},
                      SettingCase{kNotifyAttemptsVariable, "4294967295", 3, true},
                      SettingCase{kNotifyAttemptsVariable, "0", 3, true},
                      SettingCase{kNotifyAttemptsVariable, "", 3, true}));

}  // namespace
