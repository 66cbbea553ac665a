// The programs that read their command line through kz_command_line, each under the same
// cases: help, version, a bad option, a machine root it cannot use, and a stop request where it
// runs until stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "KeyMaterial.h"
#include "support/Accounts.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

struct Program {
    std::string name;
    fs::path executable;
    // What it is given to do some work in its machine root; @ROOT@ stands for a folder of the
    // test's own.
    std::vector<std::string> work;
    // The line a daemon prints once it runs; empty for a program that ends by itself.
    std::string running;
    // What it needs in the folder before it can run, or null.
    void (*prepare)(const fs::path& folder) = nullptr;
};

// kz_gateway reads the management server's exchange key from its state folder.
void WriteExchangeKey(const fs::path& folder) {
    fs::create_directories(folder / "state");
    const fs::path key = folder / "state" / "exchange_key.pem";
    std::ofstream(key) << knockcore::GenerateKeyPair()->privateKey;
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
}

const Program kPrograms[] = {
    {"kzdemo", KZ_DEMO_PROGRAM, {}, ""},
    {"kz_tunnel", KZ_TUNNEL_PROGRAM, {}, "listening on "},
    {"kzcommoncfg", KZ_COMMONCFG_TOOL, {"get", "UserAuth"}, ""},
    {"kzlogmon", KZ_LOGMON_PROGRAM, {"--dir", "@ROOT@"}, "kzlogmon: monitoring"},
    {"kz_mgmt_server", KZ_MGMT_SERVER_PROGRAM, {"--state-dir", "@ROOT@/state"}, "listening on "},
    {"kz_gateway",
     KZ_GATEWAY_PROGRAM,
     {"--state-dir", "@ROOT@/state", "--udp-port", "0", "--tcp-port=0"},
     "listening udp=",
     WriteExchangeKey},
    {"kzhost", KZ_HOST_PROGRAM, {"--expect-start", "1", KZ_SPA_MODULE}, ""},
};

void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

// The program's work in the folder, with first before it when given; what it needs there is
// made first.
std::vector<std::string> WorkIn(const Program& program, const fs::path& folder,
                                const std::string& first = "") {
    if (program.prepare != nullptr)
        program.prepare(folder);
    std::vector<std::string> args = program.work;
    for (std::string& arg : args) {
        if (const std::size_t at = arg.find("@ROOT@"); at != std::string::npos)
            arg.replace(at, 6, folder.string());
    }
    if (!first.empty())
        args.insert(args.begin(), first);
    return args;
}

class ProgramsCommandLine : public ::testing::TestWithParam<Program> {
  protected:
    kztest::TempMachineRoot root_;
};

TEST_P(ProgramsCommandLine, HelpAndVersionGoToStandardOutputWithExitCodeZero) {
    const Program& p = GetParam();
    for (const char* help : {"--help", "-h"}) {
        const kztest::FinishedRun run =
            kztest::RunProgram(p.executable, WorkIn(p, root_.path(), help));
        EXPECT_EQ(run.exitCode, 0) << help;
        EXPECT_TRUE(run.output.starts_with("usage: " + p.name + " ")) << run.output;
        EXPECT_NE(run.output.find("--version"), std::string::npos) << run.output;
        EXPECT_EQ(run.errors, "") << help;
    }
    const kztest::FinishedRun version = kztest::RunProgram(p.executable, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.starts_with(p.name + " ")) << version.output;
    EXPECT_EQ(std::count(version.output.begin(), version.output.end(), '\n'), 1);
    EXPECT_EQ(version.errors, "");
}

TEST_P(ProgramsCommandLine, ABadOptionIsNamedOnStandardErrorWithExitCodeTwo) {
    const Program& p = GetParam();
    struct Case {
        std::string argument;
        std::string why;
    };
    const Case cases[] = {
        {"--bogus", "unknown option"},     {"--bogus=1", "unknown option"},
        {"-q", "unknown option"},          {"--help=yes", "takes no value"},
        {"--version=2", "takes no value"},
    };
    for (const Case& c : cases) {
        const kztest::FinishedRun run =
            kztest::RunProgram(p.executable, WorkIn(p, root_.path(), c.argument));
        EXPECT_EQ(run.exitCode, 2) << c.argument;
        EXPECT_EQ(run.errors, p.name + ": " + c.argument + ": " + c.why + "\n");
        EXPECT_EQ(run.output, "") << c.argument;
    }
}

TEST_P(ProgramsCommandLine, AMachineRootItCannotUseEndsItWithExitCodeOne) {
    const Program& p = GetParam();
    const fs::path file = root_ / "a-file";
    std::ofstream(file) << "not a folder";
    struct Case {
        fs::path root;
        std::string why;
    };
    std::vector<Case> cases = {{file, "not a folder"}};
    // kzdemo makes its root when it is missing.
    if (p.name != "kzdemo")
        cases.push_back({root_ / "missing", "no such folder"});
    for (const Case& c : cases) {
        const kztest::FinishedRun run = kztest::RunProgram(p.executable, WorkIn(p, root_.path()),
                                                           {{"KZ_ROOT", c.root.string()}});
        EXPECT_EQ(run.exitCode, 1) << c.root;
        EXPECT_NE(run.errors.find(p.name + ": "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.root.string() + ": " + c.why), std::string::npos) << run.errors;
    }
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Runs the program given as its first argument, with the rest, as another account.
KZ_TEST_CHILD(as_another_account) {
    if (argc < 1 || !kztest::BecomeAccount(kztest::kFirstAccount, 077))
        return 126;
    ::execv(argv[0], argv);
    return 127;
}

TEST_P(ProgramsCommandLine, ARootItMayNotWriteInEndsItWithExitCodeOne) {
    const Program& p = GetParam();
    std::string reason;
    if (!kztest::CanSwitchAccounts(reason))
        GTEST_SKIP() << reason;
    // The account may look into the empty root but not write there, and may not enter the
    // closed folder at all.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directory(root_ / "read-only");
    fs::create_directory(root_ / "closed");
    fs::permissions(root_ / "closed", fs::perms(0700));
    struct Case {
        fs::path root;
        std::string why;
    };
    const Case cases[] = {
        {root_ / "read-only", "Permission denied"},
        {root_ / "closed/inner", "Permission denied"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = WorkIn(p, root_.path(), p.executable.string());
        args.insert(args.begin(), "--kz-child=as_another_account");
        const kztest::FinishedRun run =
            kztest::RunProgram(kztest::SelfExecutable(), args, {{"KZ_ROOT", c.root.string()}});
        EXPECT_EQ(run.exitCode, 1) << c.root << ": " << run.errors;
        EXPECT_TRUE(run.errors.starts_with(p.name + ": ")) << run.errors;
        EXPECT_NE(run.errors.find(c.root.string()), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.why), std::string::npos) << run.errors;
    }
}

TEST(ProgramsStopRequest, AnInterruptStopsEachDaemonWithExitCodeZero) {
    kztest::TempMachineRoot root;
    for (const Program& p : kPrograms) {
        if (p.running.empty())
            continue;
        const fs::path output = root / (p.name + ".out");
        kztest::ChildProcess daemon(p.executable, WorkIn(p, root.path()), output);
        ASSERT_TRUE(kztest::WaitForLine(
            output, [&](const std::string& line) { return line.starts_with(p.running); },
            std::chrono::seconds(30)))
            << p.name;
        ASSERT_TRUE(daemon.Signal(SIGINT));
        EXPECT_EQ(daemon.Wait(), 0) << p.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramsCommandLine, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '_', 'X');
                             return name;
                         });

}  // namespace
