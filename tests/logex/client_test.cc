#include "logex/ShareLogClient.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <setjmp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logex/KzLogCtrl.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogFile.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/SharedLogReader.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

// Points into the lowest page, which is normally unmapped, so reading it faults. It is not null,
// so a plain null check does not stop it.
const auto* const kInvalidSource = reinterpret_cast<const wchar_t*>(16);

void RegisterLoggerDir(const std::wstring& dir) {
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                              L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                              dir));
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lays out a time as the gate file holds it, lowest byte first: 43200 is 0xA8C0 and gives C0 A8
// followed by six zero bytes.
std::string TimeBytes(std::int64_t time) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(static_cast<std::uint64_t>(time) >> (8 * i));
    return bytes;
}

std::optional<std::int64_t> StoredTime(const fs::path& path) {
    const std::string bytes = ReadBytes(path);
    if (bytes.size() != 8)
        return std::nullopt;
    std::uint64_t value = 0;
    // Goes from the highest byte down to undo TimeBytes. The cast to unsigned char keeps bytes of
    // 0x80 and above from being sign-extended into the higher bits.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int64_t>(value);
}

// Exit 0 when the client's logger directory is argv[0]; the creation leaves the last error.
KZ_TEST_CHILD(logger_dir_is) {
    if (argc != 1)
        return 2;
    // An arbitrary marker: if creating the client changed the last error, the child would exit
    // with 3.
    platform::SetLastError(1234);
    CShareLogClient* client = GetShareLogClient();
    if (platform::GetLastError() != 1234)
        return 3;
    return client->LoggerDir() == platform::Utf8ToWide(argv[0]) ? 0 : 1;
}

// Each case gets its own child, because GetShareLogClient returns the same client throughout a
// process.
TEST(ShareLogClient, LoggerDirectoryIsTheInstallFolderElseTheExecutablesFolder) {
    kztest::TempMachineRoot root;
    const std::wstring executable_dir = platform::DirName(platform::HostExecutablePath());
    struct Case {
        std::optional<std::wstring> value;
        std::wstring expected;
    };
    // 259 characters is the longest value taken. With one more, the client falls back to the
    // executable's folder. In the case with an embedded null, the text ends at the null.
    const std::wstring longest(259, L'd');
    const Case cases[] = {
        {std::nullopt, executable_dir},
        {L"/opt/product/", L"/opt/product/"},
        {std::wstring(L"/opt/a\0tail", 11), L"/opt/a"},
        {longest, longest},
        {longest + L"d", executable_dir},
    };
    for (const Case& c : cases) {
        // Removes the previous case's value first, so that a case without a value really runs
        // without one.
        platform::DeleteRegistryValue(platform::RegistryRoot::kLocalMachine,
                                      L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir");
        if (c.value)
            RegisterLoggerDir(*c.value);
        EXPECT_EQ(kztest::RunChild("logger_dir_is", {platform::WideToUtf8(c.expected)}), 0)
            << platform::WideToUtf8(c.value.value_or(L"(none)"));
    }
}

class ShareLogClientTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install_);
        RegisterLoggerDir(install_.wstring());
    }
    kztest::TempMachineRoot root_;
    // Must stay declared after root_, from which it is initialized.
    fs::path install_ = root_ / "install";
};

TEST_F(ShareLogClientTest, StatementsReachTheClientsSharedLog) {
    CShareLogClient* client = GetShareLogClient();
    ASSERT_EQ(client, GetShareLogClient());
    EXPECT_EQ(client->LoggerDir(), install_.wstring());
    // Without a configuration file the block holds LogLevel 4 and StatsLevel 2.
    const bool wanted[] = {false, true, true, true, true, false, false};
    for (int level = 0; level <= 6; ++level)
        EXPECT_EQ(client->IsNeedDispose(level), wanted[level]) << level;

    EXPECT_EQ(client->WriteW(nullptr, 4, 0, L"src\\CompanyBasicConfig", 62,
                             L"CCompanyCFGBase::OnRefreshConfig", L"[%s] Enter.",
                             L"CCompanyCFGBase::OnRefreshConfig"),
              1);
    EXPECT_EQ(client->WriteA(nullptr, 2, 0, L"KzCommon", 9, L"GetFunc",
                             "Get function \"%s\" address failed.", "KzGetMidA"),
              1);
    // A crash while formatting is the engine's own: the client stays usable.
    EXPECT_EQ(client->WriteW(nullptr, 3, 0, L"KzCommon", 10, L"GetFunc", L"%s", kInvalidSource), 1);
    EXPECT_TRUE(client->IsNeedDispose(1));
    EXPECT_FALSE(fs::exists(install_ / "LastException.dat"));

    const std::string module =
        platform::WideToUtf8(platform::BaseName(platform::HostExecutablePath()));
    const std::vector<std::string> lines = kztest::SharedLogLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string sources[] = {
        module + "->CompanyBasicConfig@62@OnRefreshConfig]: ", module + "->KzCommon@9@GetFunc]: ",
        module + "->KzCommon@10@GetFunc]: "};
    const std::string messages[] = {"[CCompanyCFGBase::OnRefreshConfig] Enter.",
                                    "Get function \"KzGetMidA\" address failed.",
                                    "LOG error: crash!!! format: %s"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(sources[i]), std::string::npos) << lines[i];
        EXPECT_EQ(kztest::MessageOf(lines[i]), messages[i]);
    }
}

#if !defined(_WIN32)
// Named objects are files of the machine root on POSIX alone; Windows keeps them in the page
// file, where no other process can cut them short.
// argv: a file. Cuts it short, as any account that may write it can.
KZ_TEST_CHILD(cut_short) {
    return ::truncate(argv[0], 0) == 0 ? 0 : 1;
}

// A session file cut short by another account while the client's crash guard is in place: the
// guarded call reads the repaired view, loses that line only, and the client stays usable.
TEST_F(ShareLogClientTest, SessionCutShortElsewhereCostsALineNotTheClient) {
    // A view mapped before the client's guard is installed puts the view repair behind the
    // guard in the chain of fault handlers.
    KZLOGEX::CShareLogFile early;
    ASSERT_EQ(early.Init(kztest::kClientLoggerName), 1);
    ASSERT_TRUE(early.TryCreate());
    CShareLogClient* client = GetShareLogClient();
    ASSERT_EQ(client->WriteW(nullptr, 2, 0, L"s", 1, L"F", L"before"), 1);
    const std::string session =
        (root_.path() / "run" /
         (platform::NamedObjectFileName(std::wstring(kztest::kClientLoggerName) + L"_LogSession") +
          ".mapping"))
            .string();
    // Checks the path built above, so that a wrong name fails here and not as an unexplained exit
    // code of the child.
    ASSERT_TRUE(fs::exists(session));
    ASSERT_EQ(kztest::RunChild("cut_short", {session}), 0);

    EXPECT_EQ(client->WriteW(nullptr, 2, 0, L"s", 2, L"F", L"during"), 1);
    EXPECT_TRUE(client->IsNeedDispose(2)) << "a repaired view is no crash: the client is enabled";
    EXPECT_FALSE(fs::exists(install_ / "LastException.dat"));
}

// The control block cut short by another account reads zeros: the quick answer leaves such a
// block to the engine, which maps it anew, so statements are wanted again.
TEST_F(ShareLogClientTest, ControlBlockCutShortElsewhereIsMappedAnewNotRefusedForGood) {
    CShareLogClient* client = GetShareLogClient();
    ASSERT_TRUE(client->IsNeedDispose(2));
    ASSERT_FALSE(client->IsNeedDispose(6)) << "the default block wants up to INFO";
    const std::string block =
        (root_.path() / "run" /
         (platform::NamedObjectFileName(std::wstring(kztest::kClientLoggerName) + L"_LogParam") +
          ".mapping"))
            .string();
    ASSERT_EQ(kztest::RunChild("cut_short", {block}), 0);
    EXPECT_FALSE(client->IsNeedDispose(2)) << "no block: nothing is wanted until it is mapped anew";
    platform::SleepMs(KZLOGEX::CKzLogCtrl::kCreateRetryMs + 100);
    EXPECT_TRUE(client->IsNeedDispose(2));
    EXPECT_FALSE(fs::exists(install_ / "LastException.dat"));
}
#endif

constexpr int kHandledAndSilent = 0;
// How a process that crashed on a bad read ends.
#if defined(_WIN32)
constexpr int kCrashedExitCode = static_cast<int>(0xC0000005);  // STATUS_ACCESS_VIOLATION
#else
constexpr int kCrashedExitCode = 128 + SIGSEGV;
#endif

// Crashes inside the engine once; a handled crash must leave the client silent for every level.
KZ_TEST_CHILD(crash_in_engine) {
    CShareLogClient* client = GetShareLogClient();
    // Returns 0 when the crash was handled. A crash that is passed on ends the child inside this
    // call, so exit code 3 means the write claimed to have succeeded.
    if (client->WriteW(nullptr, 1, 0, kInvalidSource, 1, L"F", L"crash") != 0)
        return 3;
    // The range reaches past both ends of the levels used elsewhere, so that an odd level cannot
    // get round the silence.
    for (int level = -1; level <= 9; ++level) {
        if (client->IsNeedDispose(level) ||
            client->WriteW(nullptr, level, 0, L"s", 1, L"F", L"x") ||
            client->WriteA(nullptr, level, 0, L"s", 1, L"F", "x")) {
            return 4;
        }
    }
    return kHandledAndSilent;
}

TEST_F(ShareLogClientTest, CrashGateLetsOneCrashThroughPerTwelveHours) {
    const fs::path gate = install_ / "LastException.dat";
    const std::int64_t now = platform::UnixTimeNow();
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool passedOn;
    };
    const Case cases[] = {
        {"no file", [] {}, true},
        {"let through just now", [&] { std::ofstream(gate) << TimeBytes(now - 100); }, false},
        {"twelve hours ago", [&] { std::ofstream(gate) << TimeBytes(now - 43200); }, true},
        {"a minute short of twelve hours", [&] { std::ofstream(gate) << TimeBytes(now - 43140); },
         false},
        {"shorter than 8 bytes", [&] { std::ofstream(gate) << "abc"; }, true},
        {"cannot be opened", [&] { fs::create_directory(gate); }, false},
        // The last case: where this account may not make a link (on Windows that takes a
        // privilege), the test ends there, skipped.
        {"a planted link",
         [&] {
             std::error_code error;
             fs::create_symlink(root_ / "elsewhere", gate, error);
             if (error)
                 GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(gate);
        c.setup();
        if (IsSkipped())
            return;
        const std::string before = fs::is_regular_file(gate) ? ReadBytes(gate) : "";
        const int code = kztest::RunChild("crash_in_engine");
        if (c.passedOn) {
            EXPECT_NE(code, kHandledAndSilent);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            EXPECT_EQ(code, kCrashedExitCode);
#endif
            const std::optional<std::int64_t> stored = StoredTime(gate);
            ASSERT_TRUE(stored);
            EXPECT_GE(*stored, now);
            EXPECT_LE(*stored, platform::UnixTimeNow());
        } else {
            EXPECT_EQ(code, kHandledAndSilent);
            if (fs::is_regular_file(gate)) {
                EXPECT_EQ(ReadBytes(gate), before);
            }
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

#if !defined(_WIN32)
// The debugger below is ptrace's; the test support has no Windows debugger loop.
// Under a debugger: the process's own crash handler counts what is passed on and resumes.
sigjmp_buf g_resume;
volatile sig_atomic_t g_passedOn = 0;

KZ_TEST_CHILD(crashes_under_debugger) {
    struct sigaction action = {};
    action.sa_handler = [](int) {
        g_passedOn = g_passedOn + 1;
        siglongjmp(g_resume, 1);
    };
    sigemptyset(&action.sa_mask);
    // Installed before the client exists, so that the client's guard comes later and has this
    // handler to pass crashes on to.
    sigaction(SIGSEGV, &action, nullptr);
    CShareLogClient* client = GetShareLogClient();
    if (!platform::IsDebuggerAttached())
        return 5;
    // Statics keep their values across the jumps back.
    static int handled_at = -1;
    static int crash = 0;
    for (crash = 0; crash < 7; ++crash) {
        // The second argument saves the signal mask, and the jump restores it. Without that
        // SIGSEGV would stay blocked after the first jump and the next fault would kill the
        // process.
        if (sigsetjmp(g_resume, 1) != 0)
            continue;  // passed on to the handler above
        if (client->WriteW(nullptr, 1, 0, kInvalidSource, 1, L"F", L"crash") == 0)
            handled_at = crash;
    }
    // Crashes 0 to 5 jump back through the handler and are counted. Crash 6 returns 0 from WriteW,
    // so both values end at 6.
    if (g_passedOn != 6 || handled_at != 6)
        return 6;
    return client->IsNeedDispose(1) ? 7 : 0;
}

// Runs a child of this binary under a minimal debugger that delivers every signal it sees.
int RunTraced(const std::string& child) {
    const std::string self = kztest::SelfExecutable().string();
    const std::string option = "--kz-child=" + child;
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        // The leak checker refuses to run under a tracer.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execl(self.c_str(), self.c_str(), option.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        const int signal = WSTOPSIG(status);
        // The SIGTRAP stop comes from tracing itself, at exec, and is swallowed. Other signals are
        // handed on, so that SIGSEGV reaches the child's handlers.
        ptrace(PTRACE_CONT, pid, nullptr, signal == SIGTRAP ? 0 : signal);
    }
    return -1;
}

TEST_F(ShareLogClientTest, WithADebuggerSixCrashesArePassedOnAndTheSeventhIsHandled) {
    const int code = RunTraced("crashes_under_debugger");
    if (code == 77)
        GTEST_SKIP() << "this machine does not let a test trace its child processes";
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(install_ / "LastException.dat"));
}
#endif

}  // namespace
