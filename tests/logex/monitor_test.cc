/*
 * Tests the monitor that turns a shared ring of log lines into files, in two ways. Driven tests
 * call the monitor's steps on the test's own thread and move a controlled clock, so each save
 * happens at a known point. The others start the monitor's real thread, here or in a child
 * process, and poll the log folder until a result shows. The fixture supplies fresh folders and
 * the KzLogEx.ini that sets the task. Results are read from the files, the host's notices, the
 * ini's Local section and the control block, and are mostly compared with the numbered lines that
 * were written.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HoldStill.h"
#include "LogLines.h"
#include "MonitorHost.h"
#include "TickControl.h"
#include "TraceCapture.h"
#include "logex/GetEvent.h"
#include "logex/KzLogFileManager.h"
#include "logex/KzLogMonitor.h"
#include "logex/KzLogResumeState.h"
#include "logex/LogLevels.h"
#include "logex/SharedWord.h"
#include "platform/named_object.h"
#include "platform/profile.h"
#include "platform/text.h"
#if !defined(_WIN32)
#include "support/Accounts.h"
#endif
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace KZLOGEX {

// Runs the monitor's steps on the test's thread, for a monitor without a thread of its own.
class CKzLogMonitorTestAccess {
  public:
    // Keeps a reference only, so the monitor has to outlive this object.
    explicit CKzLogMonitorTestAccess(CKzLogMonitor& monitor) : monitor_(monitor) {}
    // The return value tells two things at once: the monitor right was free to take, and the run
    // began. Without the right, the monitor's own BeginRun is not called.
    bool BeginRun() {
        monitor_.PrepareRun();
        return monitor_.GetMonitorRight() && monitor_.BeginRun();
    }
    void EndRun() { monitor_.EndRun(); }
    void LogChange() { monitor_.OnEvent_LogChange(); }
    void LogMessage() { monitor_.OnEvent_LogMessage(); }
    void UpdateConfig() { monitor_.OnEvent_UpdateConfig(); }
    void Timeout() { monitor_.OnTimeout(); }
    // Returned by reference, because a test sets the wait that is supposed to have just passed
    // before it calls Timeout, and reads the next wait from the same place afterwards.
    std::uint32_t& WaitTimeout() { return monitor_.waitTimeout_; }
    std::uint32_t SlowTicks() const { return monitor_.slowTicks_; }
    // Null while no collection file is open. The monitor owns the file and gives it up when a
    // trigger ends it, so take what is needed, such as the path, before the next step and ask
    // again after it.
    const CKzLogFile* CollectionFile() const { return monitor_.file_.get(); }

  private:
    CKzLogMonitor& monitor_;
};

}  // namespace KZLOGEX

namespace {

using namespace KZLOGEX;
namespace fs = std::filesystem;
using kztest::FileDoneNotice;
using kztest::MonitorHost;

// The tests in both fixtures share this name, and child processes get it as an argument; the ring,
// the session's events and the monitor right are found through it.
constexpr const wchar_t* kLogger = L"Global\\MonTest{1}";
const std::string kBom = "\xEF\xBB\xBF";

// Polls every 10 ms and checks the condition before the deadline, so a condition that already
// holds returns at once without sleeping. The limit is in real time, unaffected by the test's tick
// control; it bounds a failure and is not a delay that a passing test waits out.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The right shows as a named event, and being able to open that event is the whole check. Its
// signalled state plays no part. This works across processes, so it also tells when a child has
// taken the right or has lost it by being killed.
bool RightIsHeld() {
    return platform::OpenNamedEvent(std::wstring(kLogger) + L"_MonitorRight") != nullptr;
}

class MonitorTest : public testing::Test {
  protected:
    // The folders and a first KzLogEx.ini are in place before the file manager is pointed at them.
    // The manager is a singleton that outlives the fixture, so it is set again for each test's own
    // folders.
    MonitorTest() {
        fs::create_directories(dir_);
        fs::create_directories(logs_);
        WriteConfig("");
        EXPECT_TRUE(CKzLogFileManager::Instance()->InitByLoggerDir(Dir()));
    }
    std::wstring Dir() const { return platform::Utf8ToWide(dir_.string()); }
    std::wstring Ini() const { return Dir() + L"/KzLogEx.ini"; }
    // KzLogEx.ini with the log folder and the given Local section.
    void WriteConfig(const std::string& local) const {
        // Opening the stream truncates the file, so a new task also drops what the monitor
        // recorded in the Local section, such as CompleteFlag. The Local section comes last, which
        // lets the caller pass plain key=value lines, each with its line end.
        std::ofstream(dir_ / "KzLogEx.ini")
            << "[Default]\nSavePath=" << logs_.string() << "\n[Local]\n"
            << local;
    }
    std::vector<fs::path> LogFiles(const char* extension = ".log") const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logs_)) {
            if (entry.path().extension() == extension)
                files.push_back(entry.path());
        }
        // Directory iteration has no defined order. Sorting by path lets a test pair the files of
        // a series with the notices by index.
        std::sort(files.begin(), files.end());
        return files;
    }
    // The default of -1 comes back as 0xFFFFFFFF, which differs from the flag values the tests
    // expect, so a missing key fails a comparison.
    std::uint32_t LocalInt(const wchar_t* key) const {
        return platform::ReadProfileInt(Ini(), L"Local", key, -1);
    }
    // The ring's bytes from..to as the writers left them (no wrap in these tests).
    std::string Ring(MonitorHost& host, std::uint32_t from, std::uint32_t to) const {
        const auto* ring =
            reinterpret_cast<const char*>(host.LogSession().SharedHeader()) + kRingOffset;
        // The counters are used directly as offsets into the ring. That holds only while the write
        // counter has not passed the ring's size; after a wrap, the offsets would have to be taken
        // modulo kRingBytes.
        return std::string(ring + from, ring + to);
    }
    // Lets the ring's write counter stand still long enough for the reader to drain it.
    static void Settle() { kztest::TickControl::Advance(CShareLogFile::kStandStillMs + 1); }
    // Runs a step of the monitor twice: the reader first sees the counter move and holds its
    // margin back, then sees it stand still and drains the ring.
    template <typename Step>
    static void TwiceSettled(Step step) {
        step();
        Settle();
        step();
    }

    // Declared before the two paths, because members are initialised in declaration order and both
    // paths are built from it.
    kztest::TempMachineRoot root_;
    fs::path dir_ = root_ / "logger";
    fs::path logs_ = root_ / "logs";
};

class DrivenMonitorTest : public MonitorTest {
  protected:
    // The order matters: the task is written first so that the run starts with it, the monitor is
    // built on the host, and the logger is set before the run begins. No thread is started, so
    // from here on nothing is saved until a test calls a step through access_.
    void Begin(const std::string& local) {
        WriteConfig(local);
        host_ = std::make_unique<MonitorHost>(kLogger, Dir());
        monitor_ = std::make_unique<CKzLogMonitor>(*host_);
        monitor_->SetLogger(kLogger, Dir());
        access_ = std::make_unique<CKzLogMonitorTestAccess>(*monitor_);
        ASSERT_TRUE(access_->BeginRun());
    }
    LogParamBlock& Block() { return *host_->LogCtrl().Block(); }
    CShareLogFile& Session() { return host_->LogSession(); }
    void Append(int writer, int first, int count) {
        kztest::AppendNumberedLines(Session(), writer, first, count);
    }
    // Puts the message into the session's queue and no more. The monitor acts on it when the test
    // calls LogMessage, which leaves room to let the counter settle in between.
    void Post(LogQueueMessage message) { ASSERT_TRUE(Session().PostMessage(message)); }

    // Members are destroyed in reverse order: the access object first, then the monitor it refers
    // to, then the host the monitor was built on. Keep this order when adding members.
    std::unique_ptr<MonitorHost> host_;
    std::unique_ptr<CKzLogMonitor> monitor_;
    std::unique_ptr<CKzLogMonitorTestAccess> access_;
};

// FileSize counts in KiB: 64 gives 65,536 bytes of text per file, plus the three bytes of the
// mark. The 240,000 bytes make three full files, 196,608 bytes, and leave 43,392 for the fourth.
// That one is still open when the run ends, so there are four files but three notices.
TEST_F(DrivenMonitorTest, SizeLimitedCollectionIsASeriesOfFullFilesEachAnnounced) {
    Begin("FileSize=64\nLogCrc=0\n");
    constexpr int kLines = 2000;  // 240,000 bytes: three full files and part of a fourth
    // Goes in portions of 100 lines, 12,000 bytes each, so that a file's limit is met in the
    // middle of a portion and the rest has to go on in the next file.
    for (int first = 0; first < kLines; first += 100) {
        Append(1, first, 100);
        TwiceSettled([&] { access_->LogChange(); });
    }
    access_->EndRun();

    const std::vector<FileDoneNotice> notices = host_->Notices();
    ASSERT_EQ(notices.size(), 3u);
    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 4u);
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = kztest::ReadFileBytes(platform::Utf8ToWide(files[i].string()));
        ASSERT_EQ(bytes.substr(0, 3), kBom);
        // Only the full files have a notice. Their statement key and parameter are 0, since it was
        // the size that ended them and not a trigger.
        if (i < notices.size()) {
            EXPECT_EQ(notices[i].kind, kFileDoneLog);
            EXPECT_EQ(notices[i].path, platform::Utf8ToWide(files[i].string()));
            EXPECT_EQ(notices[i].statementKey, 0u);
            EXPECT_EQ(notices[i].parameter, 0u);
            EXPECT_EQ(notices[i].match, kMatchSizeLimit);
            EXPECT_EQ(bytes.size(), 3u + 65536) << files[i];
        }
        text += bytes.substr(3);
    }
    // A full file can end inside a line: 65,536 is 546 lines of 120 bytes and 16 bytes more. So
    // the texts are joined, without their marks, and compared with the ring as a whole; a byte
    // lost or doubled at a border would show.
    EXPECT_EQ(text, Ring(*host_, 0, Session().WriteCounter()))
        << "each file of the series goes on where the one before ended";
    EXPECT_EQ(LocalInt(L"CompleteFlag"), 1u);
    EXPECT_NE(platform::ReadProfileString(Ini(), L"Local", L"CompleteTime", L"", 32), L"");
}

// Once the ring has gone round several times under a collecting monitor, the bytes that a
// stopped writer reserved still show as not written: the monitor cleared its earlier lap's
// bytes before the writers came back to them, so it waits for the line instead of saving
// what the ring held there before.
TEST_F(DrivenMonitorTest, AWriterStoppedAfterTheRingWentRoundFindsItsBytesClear) {
    // The size of 64 MiB keeps the whole test in one file, which the checks at the end count on.
    Begin("FileSize=65536\n");
    const int lap = static_cast<int>(kRingBytes / kztest::kNumberedLineBytes);
    int next = 0;
    // Writes at least two and a half laps, 1000 lines at a time, and saves after each portion so
    // that the reader never falls a lap behind. Afterwards next is the number of lines written,
    // and so the sequence number of the line to follow.
    for (; next < 5 * lap / 2; next += 1000) {
        Append(1, next, 1000);
        TwiceSettled([&] { access_->LogChange(); });
    }
    const fs::path flag = root_ / "stopped";
    // The child has reserved the place of its line, right behind the first next lines, but has not
    // copied it. The 100 lines appended afterwards lie behind that gap.
    kztest::ChildProcess stopped = kztest::StartStoppedLineWriter(kLogger, 2, 0, flag);
    Append(1, next, 100);
    // Gives the reader many chances to run over the gap. The clock moves on ten times by
    // kStandStillMs + 1, which has to stay below the reader's wait for an unwritten line; past
    // that wait the reader would skip the line, and the check for writer 2 would fail.
    for (int step = 0; step < 10; ++step)
        TwiceSettled([&] { access_->LogChange(); });
    ASSERT_TRUE(kztest::LetGo(flag));
    EXPECT_EQ(stopped.Wait(), 0);
    TwiceSettled([&] { access_->LogChange(); });
    access_->EndRun();

    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = kztest::ReadFileBytes(platform::Utf8ToWide(files[0].string()));
    const kztest::ParsedLines lines = kztest::ParseNumberedLines(std::string_view(bytes).substr(3));
    ASSERT_EQ(lines.error, "");
    EXPECT_EQ(lines.sequences.at(1), kztest::Sequence(0, next + 100));
    EXPECT_EQ(lines.sequences.at(2), kztest::Sequence(0, 1));
    // The late line has to stand where it was reserved, behind the first next lines of writer 1,
    // and not where it was finally copied. The 3 steps over the mark.
    EXPECT_EQ(bytes.substr(3 + std::size_t{kztest::kNumberedLineBytes} * next,
                           kztest::kNumberedLineBytes),
              kztest::NumberedLine(2, 0));
}

// With size 0 no file is opened while lines arrive, so the text has to come from the ring when the
// trigger is handled. The trigger stands after 150 lines, at 18,000 bytes; the 30 lines behind it
// are already in the ring by then and must stay out of the file.
TEST_F(DrivenMonitorTest, FileSizeZeroCollectsNothingAndATriggerSavesTheRingUpToItsLine) {
    Begin("FileSize=0\nLogCrc=1234\n");
    Append(1, 0, 100);
    Settle();
    access_->LogChange();
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_EQ(LoadShared(Block().logDone), 0u);

    Append(1, 100, 50);
    const std::uint32_t trigger = Session().WriteCounter();
    Append(1, 150, 30);
    // For a saved log the message carries the statement's key, its parameter and the write counter
    // at the trigger line, in this order. The position travels with the message because the ring
    // goes on growing before the monitor reads it.
    Post({LogMsg_SaveLog, 1234, 77, trigger});
    Settle();
    access_->LogMessage();

    const std::vector<FileDoneNotice> notices = host_->Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kFileDoneLog);
    EXPECT_EQ(notices[0].statementKey, 1234u);
    EXPECT_EQ(notices[0].parameter, 77u);
    EXPECT_EQ(notices[0].match, kMatchExact);
    ASSERT_EQ(LogFiles().size(), 1u);
    EXPECT_EQ(notices[0].path, platform::Utf8ToWide(LogFiles()[0].string()));
    EXPECT_EQ(kztest::ReadFileBytes(notices[0].path), kBom + Ring(*host_, 0, trigger));
    EXPECT_EQ(LocalInt(L"CompleteFlag"), 2u);

    // The file already says the task is complete, and reading the configuration again carries that
    // over to the control block.
    access_->UpdateConfig();
    EXPECT_EQ(LoadShared(Block().logDone), 1u) << "the control block follows the file";
    EXPECT_EQ(host_->Lines(), std::vector<std::wstring>{L"KzLogMonitor: OnEvent_UpdateConfig: 2"});
}

// A LogParam of 0 accepts any parameter, while another value must be equal: 5 refuses 77. A LogCrc
// of 0 means no trigger is wanted and refuses even the key 0. With both at 0xFFFFFFFF any
// statement is taken, and the notice still names the key that came, 99, not the one configured.
TEST_F(DrivenMonitorTest, TriggersMatchByKeyAndParameterOrAcceptAnyStatement) {
    kztest::TraceCapture capture(kLevelWarn);
    Begin("");
    const struct {
        std::uint32_t logCrc, logParam, key, parameter;
        int match;  // -1: refused
    } cases[] = {
        {1234, 0, 1234, 77, kMatchExact},
        {1234, 77, 1234, 77, kMatchExact},
        {1234, 5, 1234, 77, -1},
        {1234, 0, 99, 77, -1},
        {0, 0, 0, 0, -1},
        {0xFFFFFFFF, 0xFFFFFFFF, 99, 77, kMatchAnyStatement},
    };
    std::uint32_t line = 0;
    for (const auto& c : cases) {
        WriteConfig("LogCrc=" + std::to_string(c.logCrc) +
                    "\nLogParam=" + std::to_string(c.logParam) + "\n");
        // The running monitor has to take in the rewritten task before the trigger arrives. The
        // claim on logDone is stored afterwards, because this step also brings the control block
        // in line with the file.
        access_->UpdateConfig();
        StoreShared(Block().logDone, 1u);  // claimed by the statement's process
        // The host keeps the notices of earlier cases, so a case is judged by whether the count
        // grows by one or stays.
        const std::size_t before = host_->Notices().size();
        Append(2, static_cast<int>(line), 10);
        line += 10;
        Post({LogMsg_SaveLog, c.key, c.parameter, Session().WriteCounter()});
        Settle();
        access_->LogMessage();
        const std::vector<FileDoneNotice> notices = host_->Notices();
        if (c.match < 0) {
            EXPECT_EQ(notices.size(), before) << c.logCrc << " " << c.key;
            // A refused trigger has to take back the claim stored above. If logDone stayed at 1,
            // the task would count as done although no file was saved.
            EXPECT_EQ(LoadShared(Block().logDone), 0u) << "the task is open again";
            EXPECT_EQ(kztest::TraceCapture::Messages().back(),
                      L"CKzLogMonitor::DisposeLogFile failed, CrcKey not match");
        } else {
            ASSERT_EQ(notices.size(), before + 1) << c.logCrc << " " << c.key;
            EXPECT_EQ(notices.back().match, static_cast<std::uint32_t>(c.match));
            EXPECT_EQ(notices.back().statementKey, c.key);
            EXPECT_EQ(LoadShared(Block().logDone), 1u);
        }
    }
}

// With a LogCrc set, the size of 600 KiB makes the file roll and does not end it, which is why its
// limit is kNoLimit. The trigger then ends this same file: 100 lines are already saved, 50 more
// are added up to the trigger, and the last 30 stay out.
TEST_F(DrivenMonitorTest, TriggerEndsTheRollingCollectionFileAtItsLine) {
    Begin("FileSize=600\nLogCrc=1234\n");
    Append(1, 0, 100);
    Settle();
    access_->LogChange();
    ASSERT_NE(access_->CollectionFile(), nullptr);
    // Copied now, because handling the trigger gives up the file object, while the path is still
    // needed to find the finished file and to tell the next one from it.
    const std::wstring path = access_->CollectionFile()->Path();
    EXPECT_EQ(access_->CollectionFile()->limit, CKzLogFile::kNoLimit);
    Append(1, 100, 50);
    const std::uint32_t trigger = Session().WriteCounter();
    Append(1, 150, 30);
    Post({LogMsg_SaveLog, 1234, 9, trigger});
    Settle();
    access_->LogMessage();

    ASSERT_EQ(host_->Notices().size(), 1u);
    EXPECT_EQ(host_->Notices()[0].path, path);
    EXPECT_EQ(access_->CollectionFile(), nullptr);
    EXPECT_EQ(kztest::ReadFileBytes(path), kBom + Ring(*host_, 0, trigger));
    Settle();
    access_->LogChange();
    ASSERT_NE(access_->CollectionFile(), nullptr) << "the next rolling file starts";
    EXPECT_NE(access_->CollectionFile()->Path(), path);
}

// A dump message holds the file's key first, then the statement's key and the parameter, unlike
// the message for a saved log. The notice's path is worked out from the file key alone: 4, 9, 8,
// 7, 6 become 0409_08-07-06 in the name. No dump file is created here, so the report does not
// depend on one.
TEST_F(DrivenMonitorTest, DumpIsReportedOnlyForTheTaskKey) {
    Begin("LogCrc=1234\nDumpType=1\n");
    const std::uint32_t key = MakeFileKey({4, 9, 8, 7, 6});
    StoreShared(Block().dumpDone, 1u);
    Post({LogMsg_DumpFile, key, 99, 5});
    access_->LogMessage();
    EXPECT_TRUE(host_->Notices().empty());
    // The foreign key 99 reopens the task: the claim stored before is taken back, so the matching
    // message that follows can still be reported.
    EXPECT_EQ(LoadShared(Block().dumpDone), 0u);

    Post({LogMsg_DumpFile, key, 1234, 5});
    access_->LogMessage();
    const std::vector<FileDoneNotice> notices = host_->Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kFileDoneDump);
    EXPECT_EQ(notices[0].path,
              platform::Utf8ToWide((logs_ / "PellionMgrEnterprise_0409_08-07-06.dmp").string()));
    EXPECT_EQ(notices[0].statementKey, 1234u);
    EXPECT_EQ(notices[0].parameter, 5u);
    EXPECT_EQ(notices[0].match, 1u) << "the DumpType in force";
    EXPECT_EQ(LocalInt(L"CompleteFlag"), 4u);
}

// After a normal wait, each timeout counts as one slow tick, and the cleanup comes with tick
// number kCleanupSlowTicks, not one earlier. It removes the old .log file and leaves the .dmp file
// of the same age. The file b.log, added later and just as old, survives 400 more timeouts.
TEST_F(DrivenMonitorTest, IdleTimeoutsAgeOldLogFilesOutOnceAndShortWaitsCountByHundreds) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(200);
    for (const char* name : {"a.log", "a.dmp"}) {
        std::ofstream(logs_ / name) << "x";
        fs::last_write_time(logs_ / name, old);
    }
    Begin("");
    for (std::uint32_t i = 1; i < CKzLogMonitor::kCleanupSlowTicks; ++i)
        access_->Timeout();
    EXPECT_TRUE(fs::exists(logs_ / "a.log"));
    access_->Timeout();
    EXPECT_FALSE(fs::exists(logs_ / "a.log"));
    EXPECT_TRUE(fs::exists(logs_ / "a.dmp"));

    std::ofstream(logs_ / "b.log") << "x";
    fs::last_write_time(logs_ / "b.log", old);
    for (int i = 0; i < 400; ++i)
        access_->Timeout();
    EXPECT_TRUE(fs::exists(logs_ / "b.log")) << "the age cleanup runs once";

    const std::uint32_t slow = access_->SlowTicks();
    for (std::uint32_t i = 1; i < CKzLogMonitor::kFastTicksPerSlowTick; ++i) {
        // Set anew in each round, because a timeout puts the wait back to the idle value. The loop
        // stops one short of kFastTicksPerSlowTick, so the slow count must not have moved yet; the
        // single timeout after it completes the step.
        access_->WaitTimeout() = CKzLogMonitor::kBusyWaitMs;
        access_->Timeout();
        EXPECT_EQ(access_->WaitTimeout(), CKzLogMonitor::kIdleWaitMs);
    }
    EXPECT_EQ(access_->SlowTicks(), slow);
    access_->WaitTimeout() = CKzLogMonitor::kBusyWaitMs;
    access_->Timeout();
    EXPECT_EQ(access_->SlowTicks(), slow + 1);
}

// The second ten lines are never announced by LogChange. The timeouts alone bring them into the
// open file, giving 20 lines or 2,400 bytes; SavedTotal leaves out the mark.
TEST_F(DrivenMonitorTest, TimeoutGoesOnWithAnOpenCollectionFile) {
    Begin("FileSize=1024\n");
    Append(1, 0, 10);
    Settle();
    access_->LogChange();
    ASSERT_NE(access_->CollectionFile(), nullptr);
    Append(1, 10, 10);
    TwiceSettled([&] { access_->Timeout(); });
    EXPECT_EQ(access_->CollectionFile()->SavedTotal(), 20 * kztest::kNumberedLineBytes);
}

// The monitor's record lies beside the log files, a place other accounts of the group write to
// as well: a link planted there is refused and left alone, and bytes that are no whole record
// count as none.
TEST_F(MonitorTest, TheResumeRecordRefusesALinkAndReadsOnlyAWholeRecord) {
    // Joining an empty name leaves a separator at the end of the folder, which is the form handed
    // to PathFor.
    const std::wstring path =
        CKzLogResumeState::PathFor(platform::Utf8ToWide((logs_ / "").string()), kLogger);
    // A saved total past 4 GiB: a collection without a size limit goes on that far.
    const ResumePoint point{ResumePoint::kFile, 0x12345678, 4000, 0x100000BB8, 0x80000};
    {
        CKzLogResumeState state;
        ASSERT_TRUE(state.Open(path));
        EXPECT_EQ(state.Load(), std::nullopt) << "a new file holds no record";
        state.Save(point, true);
        EXPECT_EQ(state.Load(), point);
    }
    // Read after the block above has ended, so the state object that wrote the record is gone. The
    // spoilt copies are made from these 32 bytes.
    const std::string whole = kztest::ReadFileBytes(path);
    ASSERT_EQ(whole.size(), 32u);
    const struct {
        const char* name;
        std::string bytes;
    } spoilt[] = {
        {"cut short", whole.substr(0, 31)},
        {"a byte changed", whole.substr(0, 10) + "x" + whole.substr(11)},
        {"a byte more", whole + "x"},
    };
    // The three copies have 31, 32 and 33 bytes. The middle one has the right length, so it can
    // only be refused for its content. Open succeeds each time, and it is Load that reports no
    // record.
    for (const auto& c : spoilt) {
        std::ofstream(platform::WideToUtf8(path), std::ios::binary | std::ios::trunc) << c.bytes;
        CKzLogResumeState state;
        ASSERT_TRUE(state.Open(path));
        EXPECT_EQ(state.Load(), std::nullopt) << c.name;
    }

#if !defined(_WIN32)
    // A whole record that another account of the group left in the shared log folder (file
    // owners are POSIX accounts here; the Windows build has no other account to act as).
    if (::geteuid() == 0) {
        // The content is the valid record again, so the owner is the one thing that can make Open
        // refuse it. Giving a file to another account needs root, hence the check around this
        // block.
        std::ofstream(platform::WideToUtf8(path), std::ios::binary | std::ios::trunc) << whole;
        ASSERT_EQ(::chown(platform::WideToUtf8(path).c_str(), kztest::kFirstAccount,
                          kztest::kSharedGroup),
                  0);
        CKzLogResumeState state;
        EXPECT_FALSE(state.Open(path)) << "a record of another account";
        EXPECT_EQ(state.Load(), std::nullopt);
    }
#endif

    fs::remove(platform::WideToUtf8(path));
    std::ofstream(root_ / "target") << "keep";
    fs::create_symlink(root_ / "target", platform::WideToUtf8(path));
    CKzLogResumeState state;
    EXPECT_FALSE(state.Open(path));
    // A state whose Open failed must also ignore Save. If it wrote through the link, the target
    // would no longer read "keep".
    state.Save(point, true);
    EXPECT_EQ(kztest::ReadFileBytes(platform::Utf8ToWide((root_ / "target").string())), "keep");
}

// A cookie of 0 starts nothing, and a second Start while running returns 0. Stop returns -1 for a
// monitor that is not running and for a wrong cookie. Stop(0) returns 0 but leaves the monitor
// running, so its result alone does not prove a stop; only the cookie given to Start ends the run.
TEST_F(MonitorTest, StartAndStopFollowTheCookieRules) {
    WriteConfig("FileSize=1024\n");
    MonitorHost host(kLogger, Dir());
    CKzLogMonitor monitor(host);
    monitor.SetLogger(kLogger, Dir());
    EXPECT_EQ(monitor.Start(0), 0);
    EXPECT_EQ(monitor.Stop(5), -1);
    ASSERT_EQ(monitor.Start(7), 1);
    EXPECT_EQ(monitor.Start(8), 0) << "running already";
    ASSERT_TRUE(WaitUntil(RightIsHeld));
    EXPECT_EQ(monitor.Stop(8), -1);
    EXPECT_EQ(monitor.Stop(0), 0);
    EXPECT_TRUE(RightIsHeld()) << "a wrong cookie leaves the monitor running";

    // The thread answers the session's events: lines become a file, an update is logged. The
    // lines come from another process, as they do in the field: the ring orders a reader after
    // a writer only through time, which a race detector inside one process cannot see.
    ASSERT_EQ(kztest::WaitChild(kztest::StartLineWriter(kLogger, 1, 0, 10)), 0);
    ASSERT_TRUE(WaitUntil([&] {
        auto files = LogFiles();
        return files.size() == 1 && fs::file_size(files[0]) == 3 + 10 * kztest::kNumberedLineBytes;
    }));
    GetEvent(kLogConfigUpdateEvent, kLogger)->Set();
    ASSERT_TRUE(WaitUntil([&] { return !host.Lines().empty(); }));
    EXPECT_EQ(host.Lines()[0], L"KzLogMonitor: OnEvent_UpdateConfig: 2");

    EXPECT_EQ(monitor.Stop(7), 0);
    // Checked without polling: the right must be free again by the time Stop returns.
    EXPECT_FALSE(RightIsHeld());
    LogQueueMessage resume{};
    ASSERT_TRUE(host.LogSession().PeekMessage(resume)) << "the open file is left to resume";
    // The resume message names the file by its key in p1 and the saved text in p2: ten lines of
    // 120 bytes are 1,200, without the three bytes of the mark.
    EXPECT_EQ(resume.p2, 10 * kztest::kNumberedLineBytes);
    EXPECT_EQ(CKzLogFileManager::Instance()->PathForKey(resume.p1, L"log"),
              platform::Utf8ToWide(LogFiles()[0].string()));
    EXPECT_EQ(monitor.Start(9), 1) << "a stopped monitor starts again";
    EXPECT_EQ(monitor.Stop(9), 0);
}

// The body of a child process that runs one monitor until it is told to stop. It takes the logger,
// its folder and the name of the stop event, counted from argv[0]. The parent must create the
// event before starting the child, which otherwise leaves with 3. The other exit codes separate
// the failures: 2 for the arguments, 4 for Start, 5 for Stop.
KZ_TEST_CHILD(run_monitor) {
    if (argc != 3)
        return 2;
    const std::wstring logger = platform::Utf8ToWide(argv[0]);
    const std::wstring dir = platform::Utf8ToWide(argv[1]);
    auto stop = platform::OpenNamedEvent(platform::Utf8ToWide(argv[2]));
    if (!stop || !CKzLogFileManager::Instance()->InitByLoggerDir(dir))
        return 3;
    MonitorHost host(logger, dir);
    CKzLogMonitor monitor(host);
    monitor.SetLogger(logger, dir);
    if (monitor.Start(1) != 1)
        return 4;
    platform::WaitForEvent(*stop, platform::kInfinite);
    return monitor.Stop(1) == 0 ? 0 : 5;
}

// The parameter says whether the first holder is killed (true) or stopped in the normal way
// (false).
class MonitorRightTest : public MonitorTest, public testing::WithParamInterface<bool> {};

// The first holder stops (or is killed) with a collection file open; the waiting second
// monitor takes the right over and collects the lines that follow.
TEST_P(MonitorRightTest, SecondMonitorTakesOverWhenTheFirstGoes) {
    const bool killed = GetParam();
    WriteConfig("FileSize=1024\n");
    CShareLogFile writer;
    ASSERT_EQ(writer.Init(kLogger), 1);
    ASSERT_TRUE(writer.TryCreate());
    auto stop_first =
        platform::CreateNamedEvent(L"StopFirst", platform::EventReset::kManual, false, nullptr);
    auto stop_second =
        platform::CreateNamedEvent(L"StopSecond", platform::EventReset::kManual, false, nullptr);
    const std::string logger = platform::WideToUtf8(kLogger);
    const int first = kztest::StartChild("run_monitor", {logger, dir_.string(), "StopFirst"});
    ASSERT_TRUE(WaitUntil(RightIsHeld));
    // Started only once the right is held, so the first child is surely the holder and this one
    // has to wait.
    const int second = kztest::StartChild("run_monitor", {logger, dir_.string(), "StopSecond"});

    kztest::AppendNumberedLines(writer, 1, 0, 100);
    ASSERT_TRUE(WaitUntil([&] {
        auto files = LogFiles();
        return files.size() == 1 && fs::file_size(files[0]) == 3 + 100 * kztest::kNumberedLineBytes;
    })) << "the first monitor collects";
    const fs::path first_file = LogFiles()[0];

    if (killed) {
        ASSERT_TRUE(kztest::KillProgram(first));
        EXPECT_EQ(kztest::WaitChild(first), kztest::kKilledExitCode);
    } else {
        stop_first->Set();
        EXPECT_EQ(kztest::WaitChild(first), 0);
    }
    // Taken after the first child has been waited for, and the next 100 lines are written after
    // that. So those lines can only be collected by the second monitor, and the time measured is
    // that of the takeover.
    const auto gone = std::chrono::steady_clock::now();
    kztest::AppendNumberedLines(writer, 1, 100, 100);
    const std::string all = kztest::NumberedLine(1, 199);
    ASSERT_TRUE(WaitUntil([&] {
        const std::string bytes = kztest::ReadFileBytes(platform::Utf8ToWide(first_file.string()));
        return bytes.size() >= all.size() && bytes.ends_with(all);
    })) << "the second monitor collects";
    const auto taken_over = std::chrono::steady_clock::now() - gone;
    EXPECT_LT(taken_over, std::chrono::seconds(20));
    std::printf("second monitor collected %lld ms after the first had gone\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(taken_over).count()));
    stop_second->Set();
    EXPECT_EQ(kztest::WaitChild(second), 0);

    // Stopped, the same file goes on from the resume message; killed, from the record the first
    // monitor kept while it ran.
    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = kztest::ReadFileBytes(platform::Utf8ToWide(files.back().string()));
    ASSERT_EQ(bytes.substr(0, 3), kBom);
    const kztest::ParsedLines lines = kztest::ParseNumberedLines(std::string_view(bytes).substr(3));
    ASSERT_EQ(lines.error, "");
    // One gapless sequence from 0 to 199 shows that the second monitor neither saved the first 100
    // lines again nor left any out at the change.
    EXPECT_EQ(lines.sequences.at(1), kztest::Sequence(0, 200));
}

// A monitor killed with SIGKILL leaves no resume message; the next one goes on with the same file
// from the record the killed one kept while it ran, so that the lines written in between are
// lost only where the ring no longer holds them.
TEST_F(MonitorTest, AKilledMonitorIsContinuedWhereItsRecordEnds) {
    const int lap = static_cast<int>(kRingBytes / kztest::kNumberedLineBytes);
    const struct {
        const char* name;
        int whileDown;  // lines written while no monitor runs
    } cases[] = {
        {"the ring holds them", lap * 3 / 4},
        {"more than the ring holds", lap * 3 / 2},
    };
    // The reader is given at most 31/32 of the ring, so this is how far behind the write counter
    // text can still be picked up.
    const std::uint32_t keep = kRingBytes - kRingBytes / 32;
    const std::string logger = platform::WideToUtf8(kLogger);
    int index = 0;
    for (const auto& c : cases) {
        fs::remove_all(logs_);  // the files and the record of the case before
        fs::create_directories(logs_);
        WriteConfig("FileSize=65536\n");
        // Each case has its own event. It is manual-reset and stays signalled once set, so a
        // shared one could stop the next case's monitors at once.
        const std::wstring name = L"Killed" + std::to_wstring(++index);
        CShareLogFile writer;
        ASSERT_EQ(writer.Init(kLogger), 1);
        ASSERT_TRUE(writer.TryCreate());
        // The counter need not be 0 when a case begins, so positions of lines are worked out from
        // this value.
        const std::uint32_t base = writer.WriteCounter();
        auto stop = platform::CreateNamedEvent(name, platform::EventReset::kManual, false, nullptr);
        const std::vector<std::string> args = {logger, dir_.string(), platform::WideToUtf8(name)};
        const int first = kztest::StartChild("run_monitor", args);
        ASSERT_TRUE(WaitUntil(RightIsHeld));
        kztest::AppendNumberedLines(writer, 1, 0, 100);
        ASSERT_TRUE(WaitUntil([&] {
            auto files = LogFiles();
            return files.size() == 1 &&
                   fs::file_size(files[0]) == 3 + 100 * kztest::kNumberedLineBytes;
        })) << c.name;
        ASSERT_TRUE(kztest::KillProgram(first));
        EXPECT_EQ(kztest::WaitChild(first), kztest::kKilledExitCode);
        // Wait until the killed holder's right has vanished. Otherwise the later wait for the
        // second monitor could be satisfied by the first one's right.
        ASSERT_TRUE(WaitUntil([] { return !RightIsHeld(); }));

        kztest::AppendNumberedLines(writer, 1, 100, c.whileDown);
        // The lines that start before this counter value are no longer held for a reader.
        const std::uint32_t held = writer.WriteCounter() - keep;
        const int second = kztest::StartChild("run_monitor", args);
        ASSERT_TRUE(WaitUntil(RightIsHeld));
        // Its first read, before more lines come, is where the ring's held text begins.
        EXPECT_TRUE(WaitUntil([&] {
            // The 100 extra lines may come only after this read. Written earlier, they would move
            // the held text forward, and the value in held would no longer say which lines
            // survive.
            auto files = LogFiles();
            return files.size() == 1 &&
                   fs::file_size(files[0]) > 3 + 100 * kztest::kNumberedLineBytes;
        })) << c.name;
        const int total = 100 + c.whileDown + 100;
        kztest::AppendNumberedLines(writer, 1, 100 + c.whileDown, 100);
        const std::string last = kztest::NumberedLine(1, total - 1);
        EXPECT_TRUE(WaitUntil([&] {
            auto files = LogFiles();
            return files.size() == 1 &&
                   kztest::ReadFileBytes(platform::Utf8ToWide(files[0].string())).ends_with(last);
        })) << c.name
            << ": the second monitor goes on with the same file";
        stop->Set();
        EXPECT_EQ(kztest::WaitChild(second), 0);
        ASSERT_EQ(LogFiles().size(), 1u) << c.name;

        const std::string bytes =
            kztest::ReadFileBytes(platform::Utf8ToWide(LogFiles()[0].string()));
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << c.name;
        // Every line whole, but for the part of one where the ring's held text began.
        std::vector<int> sequences;
        int pieces = 0;
        // Begins behind the mark and cuts at each line end, keeping the "\r\n" with the line so
        // that it can be compared with a whole numbered line.
        for (std::size_t start = 3, end; (end = bytes.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            const std::string line = bytes.substr(start, end + 2 - start);
            int writer_id = 0, sequence = -1;
            // The numbers alone are not enough, since a damaged line could still begin with them.
            // The line is built again from both numbers and has to be equal byte for byte;
            // anything else counts as a piece.
            if (std::sscanf(line.c_str(), "W%d %d ", &writer_id, &sequence) == 2 &&
                line == kztest::NumberedLine(writer_id, sequence)) {
                sequences.push_back(sequence);
            } else {
                ++pieces;
            }
        }
        // Held text that begins inside a line leaves one piece. If it begins exactly at a line, or
        // nothing was lost, there is none.
        EXPECT_LE(pieces, 1) << c.name;
        std::vector<int> expected;
        for (int i = 0; i < total; ++i) {
            const std::uint32_t at =
                base + static_cast<std::uint32_t>(i) * kztest::kNumberedLineBytes;
            if (i < 100 || static_cast<std::int32_t>(at - held) >= 0)
                expected.push_back(i);
        }
        EXPECT_EQ(sequences, expected) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Holder, MonitorRightTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             // Gives the two runs readable endings in the test's name, in place of
                             // an index.
                             return info.param ? "Killed" : "Stopped";
                         });

}  // namespace
