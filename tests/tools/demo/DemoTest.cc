// kzdemo as operators run it: the whole scenario in a root of its own, its table of steps, the
// folders it refuses to touch, and its children when it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDemo = KZ_DEMO_PROGRAM;
// Generous: only a hang reaches it.
constexpr auto kHangLimit = std::chrono::seconds(60);

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Demo, RunsTheScenarioInARootOfItsOwnAndSeesEveryStep) {
    kztest::TempMachineRoot scratch;
    const fs::path root = scratch / "demo";
    const kztest::FinishedRun run = kztest::RunProgram(kDemo, {root.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    const std::vector<std::string> lines = LinesOf(run.output);
    // Every step has its row in the closing table, seen.
    for (const char* step : {"log monitor",
                             "management server",
                             "gateway",
                             "knock before the exchange",
                             "tunnel process",
                             "client service",
                             "plug-in started",
                             "policy 151, strategy at the SDK",
                             "tunnel signalled (policy)",
                             "five flags stored",
                             "exchange accepted by the server",
                             "tunnel signalled (new pair)",
                             "pair stored, handed to the SDK",
                             "second login without a request",
                             "knocks accepted (udp, tcp)",
                             "replayed knock refused",
                             "knock of another pair refused",
                             "SPA off, knocks stop",
                             "shut-down",
                             "shared log collected",
                             "no secret in the texts"}) {
        bool row = false;
        for (const std::string& line : lines) {
            if (line.starts_with(std::string(step) + " ") && line.find(" | ") != std::string::npos)
                row = line.find("| \u2713 ") != std::string::npos;
        }
        EXPECT_TRUE(row) << "no seen row for \"" << step << "\" in:\n" << run.output;
    }
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "every step was seen");
    // The gateway's journal witnesses the knocks and the door, and a clean stop.
    std::ifstream journalFile(root / "temp/peers/kz_gateway.log");
    std::ostringstream journalText;
    journalText << journalFile.rdbuf();
    const std::vector<std::string> journal = LinesOf(journalText.str());
    for (const char* witness :
         {" reason=unknown client", "accepted transport=udp ", "accepted transport=tcp ",
          " reason=nonce seen before", " reason=tag does not verify",
          "protected from=127.0.0.1 let in", "protected from=127.0.0.1 turned away"}) {
        bool found = false;
        for (const std::string& line : journal)
            found = found || line.find(witness) != std::string::npos;
        EXPECT_TRUE(found) << "no \"" << witness << "\" in the gateway's journal:\n"
                           << journalText.str();
    }
    EXPECT_EQ(journal.empty() ? "" : journal.back(), "stop");
    // The raw logs stay in their files unless asked for; the expected error lines are explained.
    EXPECT_EQ(run.output.find("func: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"Read LocalPrivateKey fail!\" (no stored pair yet: the exchange "
                              "follows)"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(fs::is_regular_file(root / ".kzdemo-root"));

    // A root it made is its own to empty on the next run.
    std::ofstream(root / "left-by-the-last-run") << "x";
    const kztest::FinishedRun again = kztest::RunProgram(kDemo, {"--verbose", root.string()});
    EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
    EXPECT_FALSE(fs::exists(root / "left-by-the-last-run"));
    EXPECT_NE(again.output.find("func: "), std::string::npos) << "--verbose prints the logs";
    EXPECT_NE(again.output.find("    ^ expected: no stored pair yet: the exchange follows"),
              std::string::npos);
}

// Folders that kzdemo did not make are refused with one line and left as they are.
TEST(Demo, RefusesAFolderItDidNotMakeAndLeavesItIntact) {
    kztest::TempMachineRoot scratch;
    const fs::path foreign = scratch / "foreign";
    fs::create_directories(foreign / "sub");
    std::ofstream(foreign / "planted") << "keep me";
    std::ofstream(foreign / "sub/planted") << "keep me too";
    const fs::path file = scratch / "a-file";
    std::ofstream(file) << "not a folder";
    const fs::path link = scratch / "link";
    fs::create_directories(scratch / "made");
    std::ofstream(scratch / "made/.kzdemo-root") << "";
    fs::create_directory_symlink(scratch / "made", link);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        fs::path named;
    };
    const Case cases[] = {
        {"a non-empty folder given", {foreign.string()}, {}, foreign},
        {"a non-empty folder as KZ_ROOT", {}, {{"KZ_ROOT", foreign.string()}}, foreign},
        {"a file", {file.string()}, {}, file},
        {"a link to a root it made", {link.string()}, {}, link},
    };
    for (const Case& c : cases) {
        const kztest::FinishedRun run = kztest::RunProgram(kDemo, c.args, c.env);
        EXPECT_EQ(run.exitCode, 1) << c.what;
        const std::vector<std::string> lines = LinesOf(run.errors);
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << run.errors;
        EXPECT_TRUE(lines[0].starts_with("kzdemo: " + c.named.string() + ": ")) << lines[0];
        EXPECT_EQ(run.output, "") << c.what;
    }
    std::ifstream planted(foreign / "planted");
    std::string kept;
    std::getline(planted, kept);
    EXPECT_EQ(kept, "keep me");
    EXPECT_TRUE(fs::exists(foreign / "sub/planted"));
    EXPECT_TRUE(fs::exists(scratch / "made/.kzdemo-root"));

    // --help is an option, not a folder.
    const kztest::FinishedRun help = kztest::RunProgram(kDemo, {"--help"}, {}, {}, scratch.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.starts_with("usage: kzdemo ")) << help.output;
    EXPECT_FALSE(fs::exists(scratch / "--help"));
    EXPECT_FALSE(fs::exists(scratch / "kzdemo-root"));
}

// The processes whose parent is this one.
std::vector<pid_t> OwnChildren() {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid())
            children.push_back(std::stoi(entry.path().filename().string()));
    }
    return children;
}

TEST(Demo, KilledByItsProcessIdItLeavesNoChildRunning) {
    // kzdemo's orphans become this process's children, so that their ends can be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kztest::TempMachineRoot scratch;
    // kill PID, and kill -9 PID that leaves kzdemo no chance to stop anything itself.
    for (int signal : {SIGTERM, SIGKILL}) {
        const fs::path output = scratch / ("kzdemo.out." + std::to_string(signal));
        kztest::ChildProcess demo(kDemo, {(scratch / "demo").string()}, output);
        // The three background programs run once the tunnel process is up.
        ASSERT_TRUE(kztest::WaitForLine(
            output,
            [](const std::string& line) { return line.starts_with("\u2713 tunnel process"); },
            std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit)))
            << signal;
        ASSERT_TRUE(demo.Signal(signal));
        EXPECT_EQ(demo.Wait(), 128 + signal);
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        bool allEnded = false;
        while (!allEnded && std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
            if (reaped < 0)
                allEnded = errno == ECHILD;
            else if (reaped == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(allEnded) << "children of kzdemo killed by signal " << signal
                              << " kept running";
        for (pid_t left : OwnChildren()) {
            kill(left, SIGKILL);
            waitpid(left, nullptr, 0);
        }
    }
}

}  // namespace
