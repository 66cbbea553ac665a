// kzlogmon as an operator runs it, beside logging processes of the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env/CommonLibraryFixture.h"
#include "logex/KzLogCtrl.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogClient.h"
#include "logex/ShareLogFile.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 3;
constexpr int kThreadsPerWriter = 2;
// A round is 3 writers x 2 threads x 100 lines = 600 lines. Rounds start at 0, 100 and 200, so the
// numbers of one thread never repeat.
constexpr int kLinesPerRound = 100;
constexpr auto kWaitLimit = std::chrono::seconds(60);
const std::string kCollectingInto = "kzlogmon: collecting into ";

// A logging process of the client: each of its threads writes kLinesPerRound numbered lines,
// numbered from argv[1] on.
KZ_TEST_CHILD(client_writer) {
    // The exit code tells the failures apart: 2 for wrong arguments, 3 when the client does not
    // want info lines, 1 when a write failed.
    if (argc != 2)
        return 2;
    const int writer = std::atoi(argv[0]);
    const int first = std::atoi(argv[1]);
    CShareLogClient* client = GetShareLogClient();
    if (!client->IsNeedDispose(KZLOGEX::kLevelInfo))
        return 3;
    // Shared by the threads, hence atomic. A failed write is noted and the thread goes on with its
    // next line.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreadsPerWriter; ++thread) {
        // The thread number is captured by value because the loop changes it; the rest is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, thread] {
            for (int line = first; line < first + kLinesPerRound; ++line) {
                if (client->WriteW(nullptr, KZLOGEX::kLevelInfo, 0, L"LogMonTest", __LINE__,
                                   L"Writer", L"writer %d thread %d line %d", writer, thread,
                                   line) != 1) {
                    failed.store(true);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return failed.load() ? 1 : 0;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The numbers of the writers' lines in a collection file, by writer and thread, in file order.
std::map<std::pair<int, int>, std::vector<int>> WrittenLines(const fs::path& file) {
    static const std::regex written(R"(\]: +writer (\d+) thread (\d+) line (\d+)\r$)");
    std::map<std::pair<int, int>, std::vector<int>> lines;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, written))
            lines[{std::stoi(match[1]), std::stoi(match[2])}].push_back(std::stoi(match[3]));
    }
    return lines;
}

std::size_t CountWritten(const fs::path& file) {
    std::size_t count = 0;
    for (const auto& [thread, numbers] : WrittenLines(file))
        count += numbers.size();
    return count;
}

std::size_t CountLineEnds(const std::string& bytes) {
    std::size_t count = 0;
    // Counts the line ends of all records, not just those of the writers, to match what the
    // monitor reports as drained. The search goes on two bytes further, past the CR LF just found.
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
         at = bytes.find("\r\n", at + 2))
        ++count;
    return count;
}

// The line of the program's output that starts with prefix, without it; empty when none does.
std::string OutputAfter(const fs::path& output, const std::string& prefix) {
    // The first matching line wins, and the output is read as it stands, without waiting for more.
    for (const std::string& line : kztest::ReadLines(output)) {
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return {};
}

// Gives each test its own machine root with a registered install folder, whose KzLogEx.ini sends
// the log files to logs_. The monitor and the writers run as child processes, so the tests see
// them through their output files, exit codes and the collection file.
class LogMonitorProgram : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install_);
        fs::create_directories(logs_);
        kztest::RegisterInstallDir(install_);
        std::ofstream(install_ / "KzLogEx.ini", std::ios::binary)
            << "[Default]\r\nSavePath=" << logs_.string() << "\r\n";
        // Held by the test as by the client's long-running processes: the session keeps the
        // ring while no monitor runs, and the writers find the control block filled.
        ASSERT_EQ(session_.Init(kShareLoggerName), 1);
        ASSERT_TRUE(session_.TryCreate());
        // Comes after the folder is registered and the ini file written, since the control block
        // is set up from the install folder passed here.
        ASSERT_EQ(ctrl_.Init(kShareLoggerName, install_.wstring()),
                  KZLOGEX::CKzLogCtrl::kInitMapped);
    }

    // 1024 KiB leaves about 580 bytes for each of the 1800 lines of the restart test, which
    // expects them all in one file.
    kztest::ChildProcess StartMonitor(const fs::path& output) {
        return kztest::ChildProcess(KZ_LOGMON_PROGRAM, {"--file-size", "1024"}, output);
    }

    // Three logging processes at once, each writing one round of lines from first on.
    void RunWriters(int first) {
        // All are started before the first is waited for, so that their lines really compete for
        // the ring.
        std::vector<kztest::ChildProcess> writers;
        for (int writer = 0; writer < kWriters; ++writer) {
            writers.push_back(kztest::ChildProcess::OfSelf(
                "client_writer", {std::to_string(writer), std::to_string(first)}));
        }
        for (kztest::ChildProcess& writer : writers)
            EXPECT_EQ(writer.Wait(), 0) << "round from " << first;
    }

    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logs_)) {
            if (entry.path().extension() == ".log")
                files.push_back(entry.path());
        }
        return files;
    }

    // Declared first: the two paths are built from it, and it is destroyed last, after the session
    // and the control block.
    kztest::TempMachineRoot root_;
    fs::path install_ = root_ / "install";
    fs::path logs_ = root_ / "logs";
    KZLOGEX::CShareLogFile session_;
    KZLOGEX::CKzLogCtrl ctrl_;
};

// Runs three rounds: 0-99 under the first monitor, 100-199 with none running, and 200-299 under
// the second. A loss, a repeat or a swap within a thread shows as a difference from the plain
// sequence 0 to 299.
TEST_F(LogMonitorProgram, CollectsEveryClientLineOnceInOrderAndContinuesTheFileAfterARestart) {
    const fs::path first_output = root_ / "kzlogmon-1.txt";
    fs::path collection;
    {
        kztest::ChildProcess monitor = StartMonitor(first_output);
        // The line also names the collection file, which the rest of the test reads.
        ASSERT_TRUE(kztest::WaitForLine(
            first_output, [](const std::string& line) { return line.starts_with(kCollectingInto); },
            kWaitLimit));
        collection = OutputAfter(first_output, kCollectingInto);
        RunWriters(0);
        // Sent without checking that the round is drained: the line counts are checked over both
        // runs together, at the end.
        ASSERT_TRUE(monitor.Signal(SIGTERM));
        EXPECT_EQ(monitor.Wait(), 0);
    }
    EXPECT_EQ(OutputAfter(first_output, "kzlogmon: log files go to "), logs_.string() + "/");
    EXPECT_EQ(OutputAfter(first_output, "kzlogmon: collection file "),
              collection.string() + " is left open for the next monitor");
    // Taken after the monitor has exited, so the file is at rest. It is the baseline for what the
    // second run adds.
    const std::string after_first_run = ReadFile(collection);

    // Lines written while nobody monitors wait in the ring; the next monitor resumes the file.
    RunWriters(kLinesPerRound);
    const fs::path second_output = root_ / "kzlogmon-2.txt";
    kztest::ChildProcess monitor = StartMonitor(second_output);
    RunWriters(2 * kLinesPerRound);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // 3 writers x 2 threads x 3 rounds x 100 lines = 1800.
    const std::size_t expected = kWriters * kThreadsPerWriter * 3 * kLinesPerRound;
    // Running out of time does not fail here; the comparisons below then show which lines are
    // missing.
    while (CountWritten(collection) < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(monitor.Signal(SIGTERM));
    EXPECT_EQ(monitor.Wait(), 0);

    // A single log file with the first run's name shows that the second monitor went on with it
    // and opened no other.
    EXPECT_EQ(LogFiles(), std::vector<fs::path>{collection});
    EXPECT_EQ(OutputAfter(second_output, kCollectingInto), collection.string());
    const auto written = WrittenLines(collection);
    std::vector<int> every_line(3 * kLinesPerRound);
    for (int i = 0; i < 3 * kLinesPerRound; ++i)
        every_line[i] = i;
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kWriters * kThreadsPerWriter));
    // Order is checked within a thread. How the lines of different threads interleave is left
    // open, since that depends on scheduling.
    for (const auto& [thread, numbers] : written)
        EXPECT_EQ(numbers, every_line) << "writer " << thread.first << " thread " << thread.second;

    // The second run counted exactly what it added to the file.
    const std::string final_file = ReadFile(collection);
    // The old content must still be there unchanged; otherwise the differences below would not
    // measure what the second run added, and could wrap around, being unsigned.
    ASSERT_TRUE(final_file.starts_with(after_first_run));
    EXPECT_EQ(
        OutputAfter(second_output, "kzlogmon: stopped; "),
        "drained " + std::to_string(CountLineEnds(final_file) - CountLineEnds(after_first_run)) +
            " lines, " + std::to_string(final_file.size() - after_first_run.size()) + " bytes");
}

bool IsMonitoring(const std::string& line) {
    return line.starts_with("kzlogmon: monitoring");
}

// Looks once at the output so far, unlike WaitForLine, so it can show that the line has not
// appeared.
bool SaidMonitoring(const fs::path& output) {
    const std::vector<std::string> lines = kztest::ReadLines(output);
    return std::any_of(lines.begin(), lines.end(), IsMonitoring);
}

TEST_F(LogMonitorProgram, ASecondMonitorSaysMonitoringOnlyOnceItHoldsTheRight) {
    const fs::path first_output = root_ / "kzlogmon-1.txt";
    const fs::path second_output = root_ / "kzlogmon-2.txt";
    kztest::ChildProcess first = StartMonitor(first_output);
    // The first monitor must hold the right before the second starts, or either of them could win
    // it.
    ASSERT_TRUE(kztest::WaitForLine(first_output, IsMonitoring, kWaitLimit));

    kztest::ChildProcess second = StartMonitor(second_output);
    ASSERT_TRUE(kztest::WaitForLine(
        second_output,
        [](const std::string& line) {
            return line == "kzlogmon: another process holds the monitor right; waiting for it";
        },
        kWaitLimit));
    // Longer than the monitor's own retry of the right.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The absence means something only after the pause above, which gives the second monitor time
    // to try again and be turned down.
    EXPECT_FALSE(SaidMonitoring(second_output));

    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_EQ(first.Wait(), 0);
    // The second takes over in the same process once the first has exited; nobody restarts it.
    EXPECT_TRUE(kztest::WaitForLine(second_output, IsMonitoring, kWaitLimit));
    ASSERT_TRUE(second.Signal(SIGTERM));
    EXPECT_EQ(second.Wait(), 0);
}

TEST(LogMonitorCommandLine, HelpAndRefusalsEndItWithTheirCodes) {
    kztest::TempMachineRoot root;
    // Exit code 0 goes with help, 2 with a refused value, and 1 with a log directory that cannot
    // be had.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* output;  // the first line of standard output, or empty
    } cases[] = {
        {{"--help"}, 0, "usage: kzlogmon [options]"},
        {{"--log-level", "9"}, 2, ""},
        {{}, 1, ""},  // no install folder in the registry
        {{"--dir", (root / "missing").string()}, 1, ""},
    };
    for (const auto& c : cases) {
        // One path serves all cases, so the empty output expected after the help case relies on
        // the program's output file being started afresh.
        const fs::path output = root / "output.txt";
        kztest::ChildProcess program(KZ_LOGMON_PROGRAM, c.args, output);
        EXPECT_EQ(program.Wait(), c.code) << c.args.size();
        const std::vector<std::string> lines = kztest::ReadLines(output);
        EXPECT_EQ(lines.empty() ? "" : lines.front(), c.output);
    }
}

}  // namespace
