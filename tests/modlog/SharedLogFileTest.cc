// Several processes of one host and module share one log file: real child processes of this
// test binary write to it at once, across the roll, and start it at the same moment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogFileReader.h"
#include "modlog/VtLog.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using kztest::ParsedRecord;

constexpr std::uintmax_t kLimit = 10485760;
constexpr auto kChildTimeout = std::chrono::seconds(60);

fs::path LogDir() {
    return kztest::SelfLogDir();
}
fs::path LogPath() {
    return kztest::SelfLogPath();
}
fs::path BackupPath() {
    return kztest::SelfBackupPath();
}

bool WaitForFile(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// "c<child> t<thread> r<record> " padded with dots to a fixed length, so that the files'
// sizes say how many records they hold.
std::string NumberedMessage(int child, int thread, int record) {
    std::string text = "c" + std::to_string(child) + " t" + std::to_string(thread) + " r" +
                       std::to_string(record) + " ";
    text.resize(400, '.');
    return text;
}

// argv: child number, threads, records per thread, folder of the ready and go files.
// Each thread logs through WriteW and makes every tenth record a durable Write.
KZ_TEST_CHILD(write_numbered_records) {
    if (argc != 4)
        return 2;
    const int child = std::atoi(argv[0]);
    const int threads = std::atoi(argv[1]);
    const int records = std::atoi(argv[2]);
    const fs::path sync = argv[3];
    MyLog log;
    std::ofstream(sync / ("ready" + std::to_string(child))).put('1');
    if (!WaitForFile(sync / "go"))
        return 3;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, child, t, records] {
            for (int r = 0; r < records; ++r) {
                const std::string message = NumberedMessage(child, t, r);
                if (r % 10 == 9) {
                    log.Write(kMyLogDebug, __FILE__, __LINE__, "Child::Durable", "%s",
                              message.c_str());
                } else {
                    log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Child::Record", L"%S",
                               message.c_str());
                }
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    return 0;
}

// argv: start time (FILETIME units). Every child spins until then, so that they open the
// missing log file at the same moment.
KZ_TEST_CHILD(start_log_at) {
    if (argc != 1)
        return 2;
    const std::int64_t start = std::strtoll(argv[0], nullptr, 10);
    while (platform::FileTimeNow() < start) {
    }
    MyLog log;
    log.Write(kMyLogDebug, __FILE__, __LINE__, "Child::Start", "started");
    return 0;
}

// argv: a file to create once the log file's lock is held. Holds it until killed.
KZ_TEST_CHILD(hold_log_lock) {
    if (argc != 1)
        return 2;
    platform::File file = platform::File::Open(
        LogPath().wstring(), platform::FileAccess::kReadWrite,
        platform::kShareRead | platform::kShareWrite, platform::FileDisposition::kOpenExisting);
    if (!file.IsOpen() || !file.Lock(0))
        return 3;
    std::ofstream(argv[0]).put('1');
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// The UTF-16 units of a log file: exactly one byte-order mark, at its start.
std::u16string ReadUnitsWithOneBom(const fs::path& path) {
    const std::u16string units = kztest::Utf16Units(kztest::ReadBytes(path));
    EXPECT_TRUE(units.starts_with(u"\xFEFF")) << path;
    EXPECT_EQ(units.find(u'\xFEFF', 1), std::u16string::npos)
        << "a second byte-order mark in " << path;
    return units;
}

class SharedLogFileTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int pid : running_)
            kztest::WaitChild(pid);
    }
    // Starts the children and waits for each of them; false when one fails.
    bool RunAll(const std::string& name, const std::vector<std::vector<std::string>>& args,
                const std::function<void()>& whenStarted = {}) {
        for (const std::vector<std::string>& a : args)
            running_.push_back(kztest::StartChild(name, a));
        if (whenStarted)
            whenStarted();
        bool ok = true;
        for (int pid : running_) {
            const int code = kztest::WaitChild(pid);
            EXPECT_EQ(code, 0) << "child " << pid;
            ok = ok && code == 0;
        }
        running_.clear();
        return ok;
    }

    kztest::TempMachineRoot root_;
    std::vector<int> running_;
};

// Four processes of two threads each write about 13 MiB: the file rolls once, when it has
// passed 10 MiB, and the backup and the new file hold every record exactly once.
TEST_F(SharedLogFileTest, ProcessesRollOnceAndLoseNoRecords) {
    constexpr int kChildren = 4;
    constexpr int kThreads = 2;
    constexpr int kRecords = 1700;
    const fs::path sync = root_ / "sync";
    fs::create_directories(sync);
    std::vector<std::vector<std::string>> args;
    for (int c = 0; c < kChildren; ++c) {
        args.push_back(
            {std::to_string(c), std::to_string(kThreads), std::to_string(kRecords), sync.string()});
    }
    ASSERT_TRUE(RunAll("write_numbered_records", args, [&] {
        for (int c = 0; c < kChildren; ++c)
            ASSERT_TRUE(WaitForFile(sync / ("ready" + std::to_string(c))));
        std::ofstream(sync / "go").put('1');
    }));

    ASSERT_TRUE(fs::exists(BackupPath()));
    EXPECT_GT(fs::file_size(BackupPath()), kLimit);
    EXPECT_LE(fs::file_size(LogPath()), kLimit);
    std::map<std::string, int> seen;
    int constructions = 0;
    for (const fs::path& file : {BackupPath(), LogPath()}) {
        ReadUnitsWithOneBom(file);
        for (const ParsedRecord& record : kztest::ReadRecords(file)) {
            if (record.message == u"Ready for record.") {
                ++constructions;
                continue;
            }
            ++seen[std::string(record.message.begin(), record.message.end())];
        }
    }
    EXPECT_EQ(constructions, kChildren);
    int missing = 0;
    for (int c = 0; c < kChildren; ++c) {
        for (int t = 0; t < kThreads; ++t) {
            for (int r = 0; r < kRecords; ++r) {
                const auto found = seen.find(NumberedMessage(c, t, r));
                if (found == seen.end()) {
                    ++missing;
                } else {
                    EXPECT_EQ(found->second, 1) << found->first;
                    seen.erase(found);
                }
            }
        }
    }
    EXPECT_EQ(missing, 0) << "of " << kChildren * kThreads * kRecords << " records";
    EXPECT_TRUE(seen.empty()) << seen.size() << " records nobody wrote";
}

// Processes that find no log file at the same moment: one of them writes the byte-order mark.
TEST_F(SharedLogFileTest, ProcessesStartingAnEmptyFileWriteOneBom) {
    constexpr int kChildren = 8;
    constexpr int kRounds = 10;
    constexpr std::int64_t kStartDelay = 300 * 10000;  // 300 ms in FILETIME units
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(LogDir());
        const std::vector<std::vector<std::string>> args(
            kChildren, {std::to_string(platform::FileTimeNow() + kStartDelay)});
        ASSERT_TRUE(RunAll("start_log_at", args));
        ReadUnitsWithOneBom(LogPath());
        EXPECT_EQ(kztest::ReadRecords(LogPath()).size(), 2u * kChildren);
    }
}

// A process that holds the log file's lock and is killed leaves it free for the roll; one that
// holds it and does not let go delays the roll, never the records.
TEST_F(SharedLogFileTest, LockHolderThatIsKilledOrHangsStallsNobody) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "hanging");
        fs::remove_all(LogDir());
        fs::create_directories(LogDir());
        std::ofstream(LogPath(), std::ios::binary) << std::string("\xFF\xFE", 2);
        fs::resize_file(LogPath(), kLimit + 2);
        const fs::path ready = root_ / "ready";
        fs::remove(ready);
        const int holder = kztest::StartChild("hold_log_lock", {ready.string()});
        ASSERT_GT(holder, 0);
        ASSERT_TRUE(WaitForFile(ready));
        if (killed) {
            kztest::KillProgram(holder);
            kztest::WaitChild(holder);
        }
        const auto started = std::chrono::steady_clock::now();
        {
            MyLog log;  // its construction record wants to roll
            log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Holder", "after");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, kChildTimeout);
        if (!killed) {
            kztest::KillProgram(holder);
            kztest::WaitChild(holder);
        }
        EXPECT_EQ(fs::exists(BackupPath()), killed);
        const std::u16string units = ReadUnitsWithOneBom(LogPath());
        EXPECT_TRUE(units.ends_with(u"---->after\r\n"));
        if (killed) {
            EXPECT_EQ(kztest::ReadRecords(LogPath()).size(), 2u);
        }
    }
}

}  // namespace
