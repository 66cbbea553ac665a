/*
 * Checks what a log write does besides adding a line: it claims a pending trigger, posts to the
 * session's queue, calls an extension and adopts the session. A trigger is pending while its done
 * flag in block_ is 0. The first matching record sets the flag, appends its line and the command
 * line together and posts a save message, which the monitor turns into a file and an OnFileDone
 * call. Behaviour across processes runs in KZ_TEST_CHILD bodies, which take the machine root as
 * first argument and answer by exit code. An extension has to stay alive until it is removed or
 * its front is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontFixture.h"
#include "TickControl.h"
#include "interfaces/DbgHelp.h"
#include "logex/GetEvent.h"
#include "logex/KzLogFileManager.h"
#include "logex/LogLine.h"
#include "logex/LogSession.h"
#include "logex/SharedWord.h"
#include "platform/machine.h"
#include "platform/named_object.h"
#include "support/MinidumpReader.h"

namespace {

using namespace KZLOGEX;
namespace fs = std::filesystem;
using kztest::ExpectedKey;
using kztest::MessageOf;
using kztest::Statement;
using kztest::WriteNarrow;
using kztest::WriteWide;

// Polls every 10 milliseconds and gives up after 30 seconds, so a condition that is never met
// fails the test instead of hanging it. The condition is tried before the clock is looked at, so
// one that already holds returns at once.
template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FrontTriggerTest : public kztest::FrontTest {
  protected:
    // The messages posted to the session's queue so far.
    std::vector<LogQueueMessage> Posted() {
        std::vector<LogQueueMessage> posted;
        // A position of this call's own, starting at 0, so a call does not go on from where an
        // earlier one stopped.
        std::uint32_t index = 0;
        for (LogQueueMessage message; front_.LogSession().GetMessage(index, message);)
            posted.push_back(message);
        return posted;
    }
};

// The second call with the same values has to return 0, because the first one set the done flag.
// Only the flags that were claimed may be set.
TEST_F(FrontTriggerTest, EachPendingTriggerIsClaimedOnce) {
    struct Case {
        std::uint32_t logCrc, logParam, dumpType;
        std::uint32_t key, parameter;
        std::uint32_t flags;
    };
    constexpr std::uint32_t kAny = 0xFFFFFFFFu;
    // A logParam of 0 accepts any parameter, while 78 rejects 77. A dumpType other than 0 adds the
    // dump flag to an exact match of the key. With kAny as logCrc, logParam has to be kAny too,
    // and the dump flag stays out in spite of dumpType 1. A logCrc of 0 does not match even the
    // key 0.
    const Case cases[] = {
        {1234, 0, 0, 1234, 77, kTriggerLog},
        {1234, 77, 0, 1234, 77, kTriggerLog},
        {1234, 78, 0, 1234, 77, 0},
        {1234, 0, 1, 1234, 0, kTriggerLog | kTriggerDump},
        {1234, 0, 2, 99, 0, 0},
        {kAny, kAny, 1, 55, 9, kTriggerLog},
        {kAny, 0, 0, 55, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        block_->logCrc = c.logCrc;
        block_->logParam = c.logParam;
        block_->dumpType = c.dumpType;
        block_->logDone = 0;
        block_->dumpDone = 0;
        EXPECT_EQ(front_.CheckTrigger(c.key, c.parameter), c.flags) << c.logCrc << " " << c.key;
        EXPECT_EQ(front_.CheckTrigger(c.key, c.parameter), 0u) << c.logCrc << " " << c.key;
        EXPECT_EQ(block_->logDone, c.flags & kTriggerLog ? 1u : 0u);
        EXPECT_EQ(block_->dumpDone, c.flags & kTriggerDump ? 1u : 0u);
    }
}

// Records what the front hands to it; OnLine blocks while a gate is closed.
class RecordingExtension : public ILogExtend {
  public:
    struct Call {
        int level;
        std::uint32_t key;  // through the record's key cache
        std::string text;
    };

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void** object) override {
        *object = nullptr;
        // The out pointer is cleared along with the refusal, as COM asks of a failed
        // QueryInterface.
        return E_NOINTERFACE;
    }
    platform::RefCount KZ_STDCALL AddRef() override { return ++references; }
    // Counts without deleting, since the tests keep these objects on the stack and look at the
    // count afterwards.
    platform::RefCount KZ_STDCALL Release() override { return --references; }
    int KZ_STDCALL OnStatistic(LogRecord* record, const wchar_t* text) override {
        Record(statistics, record, text);
        return 0;
    }
    // The line is recorded, and the mutex released, before the gate blocks, so a test can look at
    // the lists meanwhile. A promise can be fulfilled once, so an extension with a gate can take a
    // single line. A result other than 0 tells the front that the line is taken.
    int KZ_STDCALL OnLine(LogRecord* record, const wchar_t* line) override {
        Record(lines, record, line);
        if (gate.valid()) {
            entered.set_value();
            gate.wait();
        }
        return takeLines;
    }
    void KZ_STDCALL OnFileDone(std::uint32_t kind, const wchar_t* path, std::uint32_t key,
                               std::uint32_t parameter, std::uint32_t match) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Folded into the same Call as the other events: the kind goes into level, and the
        // parameter and match follow the path, separated by blanks. A save with parameter 0 and
        // match 2 therefore ends in " 0 2".
        filesDone.push_back({static_cast<int>(kind), key,
                             platform::WideToUtf8(path) + " " + std::to_string(parameter) + " " +
                                 std::to_string(match)});
    }

    std::atomic<platform::RefCount> references{0};
    int takeLines = 0;
    // Has to be set before the extension is added, because OnLine reads it without the mutex.
    std::shared_future<void> gate;
    std::promise<void> entered;
    std::mutex mutex;
    std::vector<Call> statistics;
    std::vector<Call> lines;
    std::vector<Call> filesDone;

  private:
    // Keeps copies of the level, the key and the text, so that the tests can compare them after
    // the call has returned. A record without a key cache is noted with key 0.
    void Record(std::vector<Call>& calls, LogRecord* record, const wchar_t* text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({record->level, record->keyCache ? record->keyCache->key : 0,
                         text ? MessageOf(platform::WideToUtf8(text)) : "(none)"});
    }
};

// EXPECT_EQ on vectors of calls needs this, and googletest finds PrintTo by its name to show the
// elements when they differ.
bool operator==(const RecordingExtension::Call& a, const RecordingExtension::Call& b) {
    return a.level == b.level && a.key == b.key && a.text == b.text;
}

void PrintTo(const RecordingExtension::Call& call, std::ostream* out) {
    *out << "{" << call.level << ", " << call.key << ", \"" << call.text << "\"}";
}

constexpr int kTriggerWrites = 5;

// A logging process of its own: writes the trigger statement several times.
KZ_TEST_CHILD(trigger_writer) {
    // 2 reports a wrong argument list, so the parent can tell it from the 0 of a finished run.
    if (argc != 1)
        return 2;
    CShareLogger front;
    front.Init(kztest::kFrontLogger, platform::Utf8ToWide(argv[0]).c_str());
    // One cache serves the whole loop, as a statement in real code keeps its key from one
    // execution to the next.
    StatementKeyCache cache{0};
    for (int i = 0; i < kTriggerWrites; ++i)
        WriteWide(front, {.line = 3, .cache = &cache}, L"trigger");
    return 0;
}

#if !defined(_WIN32)
// Where wide text is UTF-16 a full line takes at most three bytes per wchar_t, some 24 KiB, and
// the longest command part always fits beside it in one append: nothing to give way.
// A logging process with a long command line: writes the trigger statement once, with a message
// of characters outside the Basic Multilingual Plane that fills the line.
KZ_TEST_CHILD(long_trigger_writer) {
    if (argc != 2)
        return 2;
    CShareLogger front;
    front.Init(kztest::kFrontLogger, platform::Utf8ToWide(argv[0]).c_str());
    // As many characters as the line has places, so the header in front of them makes sure that
    // the text is cut.
    const std::wstring text(kLineChars, L'\U0001F600');
    StatementKeyCache cache{0};
    WriteWide(front, {.line = 3, .cache = &cache}, L"%s", text.c_str());
    return 0;
}

// Such a line alone takes almost the 32 KiB of one append: the command line gives way, and the
// trigger's line reaches the ring before its save message names the position after it.
TEST_F(FrontTriggerTest, TriggerLineOfLongTextSurvivesALongCommandLine) {
    const std::uint32_t key = ExpectedKey(L"CompanyBasicConfig", L"%s");
    block_->logCrc = key;
    // The trigger is pending from here on; the child's first write of the statement claims it.
    block_->logDone = 0;
    ASSERT_EQ(kztest::RunChild("long_trigger_writer",
                               {root_.path().string(), "--" + std::string(3000, 'c')}),
              0);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << "the trigger's line and the command part";
    char long_header[32];
    std::snprintf(long_header, sizeof long_header, "[ INFO.%08x.0][", key);
    EXPECT_EQ(lines[0].rfind(long_header, 0), 0u);
    const std::string message = MessageOf(lines[0]);
    // With a header of 80 columns, 8109 characters of four bytes remain, which is 32436 bytes. Had
    // the line given way instead of the command, it would fall short of this.
    EXPECT_GT(message.size(), 30000u);
    EXPECT_EQ(message.find_first_not_of("\xF0\x9F\x98\x80"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("[SYSTEM_CRC]CMD: ", 0), 0u) << lines[1].substr(0, 40);

    const std::vector<LogQueueMessage> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, static_cast<std::uint32_t>(LogMsg_SaveLog));
    EXPECT_EQ(posted[0].p1, key);
    // The save position has to lie behind the whole block, or the saved file could end before the
    // line that caused it.
    EXPECT_EQ(posted[0].p3, front_.LogSession().WriteCounter());
}
#endif

// The monitor of the test's process holds the collection task whose trigger is pending; two
// logging processes write the trigger statement.
TEST_F(FrontTriggerTest, OneRecordOfAllProcessesWritesTheTriggerBlockAndTheMonitorSavesIt) {
    const std::uint32_t key = ExpectedKey(L"CompanyBasicConfig", L"trigger");
    // The monitor reads the trigger from this file, so it has to exist before StartMonitor.
    std::ofstream(root_.path() / "KzLogEx.ini", std::ios::binary)
        << "[Local]\r\nLogCrc=" << key << "\r\n";
    fs::create_directories(platform::WideToUtf8(CKzLogFileManager::Instance()->LogDirectory()));
    RecordingExtension extension;
    ASSERT_TRUE(front_.AddExtend(&extension));
    front_.StartMonitor(1);
    // Writers started earlier could finish before the trigger is pending, and no record would
    // claim it. The block is shared with the monitor, hence the read through LoadShared.
    ASSERT_TRUE(WaitUntil([&] { return LoadShared(block_->logCrc) == key; }));
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        // RunChild waits for its child, so two threads are needed to have both processes write at
        // the same time.
        writers.emplace_back(
            [&] { EXPECT_EQ(kztest::RunChild("trigger_writer", {root_.path().string()}), 0); });
    }
    for (std::thread& writer : writers)
        writer.join();

    const std::string ring = kztest::ReadSharedRing(kztest::kFrontLogger);
    std::vector<std::string> lines = kztest::SharedLogLines(kztest::kFrontLogger);
    // One line of AddExtend, two times five of the writers and the command part make 12.
    ASSERT_EQ(lines.size(), 1 + 2u * kTriggerWrites + 1)
        << "AddExtend's, the writers' and the block's";
    const auto command = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[SYSTEM_CRC]CMD: ", 0) == 0;
    });
    ASSERT_NE(command, lines.end());
    ASSERT_NE(command, lines.begin());
    EXPECT_NE(command->find("--kz-child=trigger_writer"), std::string::npos) << *command;
    char long_header[32];
    std::snprintf(long_header, sizeof long_header, "[ INFO.%08x.0][", key);
    // Line and command part go to the ring in one append, so the other process cannot get a line
    // between them, and the line before the command has to be the trigger's.
    const std::string trigger_line = *(command - 1);
    EXPECT_EQ(trigger_line.rfind(long_header, 0), 0u) << trigger_line;
    std::size_t short_lines = 0;
    for (const std::string& line : lines)
        short_lines += line.rfind("[ INFO][", 0) == 0 && MessageOf(line) == "trigger" ? 1 : 0;
    // The claiming record alone has the long header. Of the ten trigger lines nine stay short,
    // whichever process won.
    EXPECT_EQ(short_lines, 2u * kTriggerWrites - 1);

    // The save message makes the monitor save the ring up to the end of the block, or a little
    // further, into a file of its own, announced as a match of the trigger's key.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(extension.mutex);
        return !extension.filesDone.empty();
    }));
    // The monitor is stopped before filesDone is read without the mutex.
    front_.StopMonitor(1);
    ASSERT_EQ(extension.filesDone.size(), 1u);
    EXPECT_EQ(extension.filesDone[0].level, static_cast<int>(kFileDoneLog));
    EXPECT_EQ(extension.filesDone[0].key, key);
    const std::string notice = extension.filesDone[0].text;
    ASSERT_TRUE(notice.ends_with(" 0 2")) << notice;
    // Cutting the four characters of " 0 2" leaves the path of the saved file.
    std::ifstream saved(notice.substr(0, notice.size() - 4), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(saved)), {});
    ASSERT_GE(file.size(), 3u);
    // The 2 stands for the CR LF behind the command part. The command has no time in it, so it is
    // found in the raw ring as it is.
    const std::size_t block_end = ring.find(*command) + command->size() + 2;
    // The 3 is the byte order mark, which the file has and the ring does not. The rest has to be
    // an unbroken copy of the ring from its beginning.
    EXPECT_GE(file.size() - 3, block_end);
    EXPECT_EQ(file, "\xEF\xBB\xBF" + ring.substr(0, file.size() - 3));
    EXPECT_TRUE(front_.RemoveExtend(&extension));
}

#if !defined(_WIN32)
// The dump-library peer is an ELF stand-in; Windows dumps go through the system's own library.
// DumpType 1: the record that claims the trigger also writes a normal dump of its process and
// announces it to the monitor after the save.
TEST_F(FrontTriggerTest, TriggerWithADumpTypeWritesAndAnnouncesTheDump) {
    const fs::path system(platform::WideToUtf8(platform::SystemDir()));
    fs::create_directories(system);
    // The dump library is taken from the system directory, so the copy has to be in place before
    // the write that claims the trigger.
    fs::copy_file(KZ_DBGHELP_PEER, system / "dbghelp.dll");
    const fs::path logs(platform::WideToUtf8(CKzLogFileManager::Instance()->LogDirectory()));
    fs::create_directories(logs);
    StatementKeyCache cache{0};
    block_->logCrc = ExpectedKey(L"CompanyBasicConfig", L"dump %d");
    block_->logParam = 0;
    block_->dumpType = 1;
    block_->logDone = 0;
    block_->dumpDone = 0;
    WriteWide(front_, {.parameter = 5, .cache = &cache}, L"dump %d", 1);
    // The same statement again, with the trigger already claimed: it must add neither a message
    // nor a second dump file.
    WriteWide(front_, {.parameter = 5, .cache = &cache}, L"dump %d", 2);

    const std::vector<LogQueueMessage> posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].id, static_cast<std::uint32_t>(LogMsg_SaveLog));
    EXPECT_EQ(posted[1].id, static_cast<std::uint32_t>(LogMsg_DumpFile));
    EXPECT_EQ(posted[1].p2, cache.key);
    EXPECT_EQ(posted[1].p3, 5u);
    // The message carries a key for the file and not its path; the manager turns the key back into
    // the path with the extension for dumps.
    const auto path = CKzLogFileManager::Instance()->PathForKey(posted[1].p1, kDumpFileExtension);
    ASSERT_TRUE(path);
    auto dump = kztest::MinidumpFile::Read(platform::WideToUtf8(*path));
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Flags(), static_cast<std::uint32_t>(kMiniDumpNormal));
    std::size_t dumps = 0;
    for (const auto& entry : fs::directory_iterator(logs))
        dumps += entry.path().extension() == ".dmp" ? 1 : 0;
    EXPECT_EQ(dumps, 1u);
}
#endif

// The front hands its monitor the cookies: only the one that started it stops it.
TEST_F(FrontTriggerTest, StartMonitorAndStopMonitorReachTheMonitor) {
    // The event exists while a monitor holds the right. The handle opened here is dropped with the
    // expression, so the probe itself does not keep the event alive.
    const auto right_held = [] {
        return platform::OpenNamedEvent(std::wstring(kztest::kFrontLogger) + L"_MonitorRight") !=
               nullptr;
    };
    EXPECT_EQ(front_.StartMonitor(7), 0);
    EXPECT_EQ(front_.LogCtrl().monitorRunning, 1u);
    // Waited for, because StartMonitor may return before the monitor has taken the right.
    EXPECT_TRUE(WaitUntil(right_held));
    // A foreign cookie also gets 0, so the result does not tell whether the monitor stopped; the
    // event does.
    EXPECT_EQ(front_.StopMonitor(8), 0);
    EXPECT_TRUE(right_held());
    EXPECT_EQ(front_.StopMonitor(7), 0);
    EXPECT_EQ(front_.LogCtrl().monitorRunning, 0u);
    EXPECT_FALSE(right_held());
}

TEST_F(FrontTriggerTest, ExtensionSeesLinesAndTheStatisticsOfKeyedRecords) {
    RecordingExtension extension;
    ASSERT_TRUE(front_.AddExtend(&extension));
    EXPECT_EQ(extension.references, 1u);
    // A second extension is refused even if it is the same one, and null is refused too. Neither
    // attempt may change the reference count.
    EXPECT_FALSE(front_.AddExtend(&extension));
    EXPECT_FALSE(front_.AddExtend(nullptr));
    // Every attempt is announced.
    const std::vector<std::string> announced = kztest::SharedLogLines(kztest::kFrontLogger);
    char pointer[32];
    // Pointers are announced as 16 upper-case hexadecimal digits, padded with zeros, so null
    // becomes sixteen zeros.
    std::snprintf(pointer, sizeof pointer, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&extension)));
    std::vector<std::string> messages;
    for (const std::string& line : announced) {
        EXPECT_NE(line.find("->ShareLogger]: "), std::string::npos) << line;
        messages.push_back(MessageOf(line));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{std::string("AddExtend: ") + pointer,
                                                  std::string("AddExtend: ") + pointer,
                                                  "AddExtend: 0000000000000000"}));

    // The later attempts were logged with the extension already in place, so their lines are
    // cleared away before the real cases.
    extension.lines.clear();
    // Lines go out up to level 3 and statistics up to level 5, so the levels 4 and 5 reach the
    // extension through OnStatistic alone.
    block_->logLevel = 3;
    block_->statsLevel = 5;
    StatementKeyCache detailed{0}, failing{0}, narrow{0};
    WriteWide(front_, {.level = 5, .cache = &detailed}, L"detail %d", 1);
    WriteWide(front_, {.level = 5}, L"unkeyed detail");
    WriteWide(front_, {.level = 2, .cache = &failing}, L"failure %d", 2);
    WriteWide(front_, {.level = 2}, L"unkeyed failure");
    WriteNarrow(front_, {.level = 4, .cache = &narrow}, "narrow \xD6\xD0");
    WriteWide(front_, {.level = 3}, L"%q");

    const std::uint32_t rejected_key = ExpectedKey(L"CompanyBasicConfig", L"%q");
    using Call = RecordingExtension::Call;
    // A record that is not written is not formatted either, so its statistic shows the raw format,
    // "detail %d", while a written one shows "failure 2". Records without a key cache get no
    // statistic. The failed format counts once, as the FATAL record it became.
    EXPECT_EQ(extension.statistics,
              (std::vector<Call>{{5, detailed.key, "detail %d"},
                                 {2, failing.key, "failure 2"},
                                 {4, narrow.key, "narrow \xE4\xB8\xAD"},
                                 {1, rejected_key, "LOG error: 22! format: %q"}}));
    EXPECT_EQ(extension.lines, (std::vector<Call>{{2, failing.key, "failure 2"},
                                                  {2, 0, "unkeyed failure"},
                                                  {1, rejected_key, "LOG error: 22! format: %q"}}));
    EXPECT_EQ(kztest::SharedLogLines(kztest::kFrontLogger).size(), 3u + 3u);

    front_.NotifyFileDone(kFileDoneLog, L"/logs/a.log", 7, 8, 2);
    EXPECT_EQ(extension.filesDone, (std::vector<Call>{{1, 7, "/logs/a.log 8 2"}}));
    EXPECT_TRUE(front_.RemoveExtend(&extension));
    EXPECT_EQ(extension.references, 0u);
}

// A taken line ends the write before the ring and before the trigger: although the trigger is
// pending and the key matches, no command part is added and no save message is posted.
TEST_F(FrontTriggerTest, ExtensionThatTakesALineEndsTheWrite) {
    RecordingExtension extension;
    extension.takeLines = 1;
    ASSERT_TRUE(front_.AddExtend(&extension));
    StatementKeyCache cache{0};
    block_->logCrc = ExpectedKey(L"CompanyBasicConfig", L"taken");
    block_->logDone = 0;
    WriteWide(front_, {.cache = &cache}, L"taken");
    EXPECT_EQ(extension.lines.size(), 1u);
    EXPECT_EQ(kztest::SharedLogLines(kztest::kFrontLogger).size(), 1u) << "only AddExtend's";
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(front_.RemoveExtend(&extension));
}

TEST_F(FrontTriggerTest, DiscardedStatementsGetNoStatistics) {
    const std::uint32_t discarded = ExpectedKey(L"CompanyBasicConfig", L"noisy");
    std::ofstream(root_.path() / "KzLogEx.ini", std::ios::binary)
        << "[Default]\r\nDiscardCrc=" << discarded << "\r\n";
    block_->discardStamp = 1;  // any stamp that differs from the loaded one
    block_->statsLevel = 5;
    RecordingExtension extension;
    ASSERT_TRUE(front_.AddExtend(&extension));
    StatementKeyCache noisy{0}, kept{0};
    // Both statements have the same level and bring a cache, so the discarded key is all that sets
    // them apart.
    WriteWide(front_, {.level = 5, .cache = &noisy}, L"noisy");
    WriteWide(front_, {.level = 5, .cache = &kept}, L"kept");
    EXPECT_EQ(extension.statistics, (std::vector<RecordingExtension::Call>{{5, kept.key, "kept"}}));
    EXPECT_TRUE(front_.RemoveExtend(&extension));
}

// The writer stays inside OnLine until the gate opens. Removal takes the extension out at once, so
// later notices do not reach it, but the reference stays until the writer has left.
TEST_F(FrontTriggerTest, RemovedExtensionIsReleasedByItsLastUser) {
    RecordingExtension extension;
    std::promise<void> open;
    extension.gate = open.get_future().share();
    ASSERT_TRUE(front_.AddExtend(&extension));
    std::thread writer([&] { WriteWide(front_, {}, L"in flight"); });
    // Without this wait the removal could run before the writer reaches the extension, and there
    // would be no last user to test.
    extension.entered.get_future().wait();

    RecordingExtension other;
    EXPECT_FALSE(front_.RemoveExtend(&other));
    EXPECT_FALSE(front_.RemoveExtend(nullptr));
    // Returns after its bounded wait although the writer is still inside the extension.
    EXPECT_TRUE(front_.RemoveExtend(&extension));
    EXPECT_EQ(extension.references, 1u);
    front_.NotifyFileDone(kFileDoneDump, L"x", 1, 2, 3);
    EXPECT_TRUE(extension.filesDone.empty());

    open.set_value();
    writer.join();
    EXPECT_EQ(extension.references, 0u);
    EXPECT_FALSE(front_.RemoveExtend(&extension));
}

TEST(FrontLifetime, DestructionGivesBackTheExtension) {
    kztest::TempMachineRoot root;
    // Declared outside the inner block so that it outlives the front, whose destructor still calls
    // Release on it.
    RecordingExtension extension;
    {
        CShareLogger front;
        ASSERT_TRUE(front.AddExtend(&extension));
        EXPECT_EQ(extension.references, 1u);
    }
    EXPECT_EQ(extension.references, 0u);
}

// A process whose first attempt to adopt the session meets an invalid one; the session is then
// repaired, and one more line of the given level follows after the given milliseconds.
KZ_TEST_CHILD(adoption_retry) {
    if (argc != 3)
        return 2;
    const int level = std::atoi(argv[1]);
    const int advance_ms = std::atoi(argv[2]);
    // The mapping is created with no header written into it, and held here so that the front finds
    // this one under the session's name.
    auto planted = platform::CreateNamedMapping(L"Logger_LogSession", kSessionBytes, nullptr);
    auto view = planted->MapView();
    CShareLogger front;
    front.Init(kztest::kFrontLogger, platform::Utf8ToWide(argv[0]).c_str());
    WriteWide(front, {}, L"lost");
    // 3 means that the invalid session was accepted, in which case the retry could not be tested
    // at all.
    if (front.LogSession().IsAdopted())
        return 3;
    auto* header = reinterpret_cast<LogSessionHeader*>(view->data());
    *header =
        LogSessionHeader{kSessionHeaderBytes, kSessionBytes,      {}, kRingBytes, kRingOffset, 0, 0,
                         kMessageAreaBytes,   kMessageAreaOffset, 0,  0};
    // The tick count is moved instead of sleeping, which keeps the half-second limit exact and the
    // test short.
    kztest::TickControl::Advance(advance_ms);
    WriteWide(front, {.level = level}, L"kept");
    // 10 and 11 stand apart from the 2 and 3 of a failed setup, so neither outcome can be mistaken
    // for one.
    return front.LogSession().IsAdopted() ? 10 : 11;
}

TEST(FrontAdoption, LowLevelsRetryOnEveryLineHigherLevelsTwiceASecond) {
    kztest::TempMachineRoot root;
    struct Case {
        int level;
        int advanceMs;
        bool adopted;
    };
    // After the failed attempt, levels above 3 wait for half a second: 0 and 400 milliseconds are
    // too early, 501 is enough. Levels 3 and 1 try again at once.
    const Case cases[] = {
        {4, 0, false}, {6, 400, false}, {4, 501, true}, {3, 0, true}, {1, 0, true}};
    // A process of its own for each case, so that no attempt or tick count carries over.
    for (const Case& c : cases) {
        EXPECT_EQ(kztest::RunChild("adoption_retry", {root.path().string(), std::to_string(c.level),
                                                      std::to_string(c.advanceMs)}),
                  c.adopted ? 10 : 11)
            << c.level << " after " << c.advanceMs;
    }
}

constexpr int kFirstLineThreads = 4;
constexpr int kFirstLinesPerThread = 50;

// A process that has not adopted the session yet: its threads start logging at the same moment.
KZ_TEST_CHILD(concurrent_first_lines) {
    if (argc != 1)
        return 2;
    CShareLogger front;
    front.Init(kztest::kFrontLogger, platform::Utf8ToWide(argv[0]).c_str());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFirstLineThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Spins until the last thread has arrived, so that the first lines of the threads meet
            // the adoption together.
            while (ready.load() < kFirstLineThreads) {
            }
            for (int i = 0; i < kFirstLinesPerThread; ++i)
                WriteWide(front, {}, L"thread %d line %d", t, i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

TEST(FrontAdoption, ThreadsThatLogWhileAnotherAdoptsTheSessionLoseNoLine) {
    kztest::TempMachineRoot root;
    // Held here, the ring outlives the child.
    CShareLogFile holder;
    holder.Init(kztest::kFrontLogger);
    ASSERT_TRUE(holder.TryCreate());
    ASSERT_EQ(kztest::RunChild("concurrent_first_lines", {root.path().string()}), 0);
    // Four threads with 50 lines make 200. A line written while another thread was still adopting
    // would be missing here.
    EXPECT_EQ(kztest::SharedLogLines(kztest::kFrontLogger).size(),
              static_cast<std::size_t>(kFirstLineThreads * kFirstLinesPerThread));
}

TEST(FrontConfigUpdate, SignalsTheLoggersEventOnceItHasALoggerName) {
    kztest::TempMachineRoot root;
    CShareLogger front;
    // Before Init there is no logger name to build the event's name from, so there is neither an
    // event nor anything to signal.
    EXPECT_EQ(front.GetUpdateConfigEvent(), nullptr);
    EXPECT_FALSE(front.NotifyConfigUpdate());
    front.Init(kztest::kFrontLogger, root.path().wstring().c_str());
    platform::NamedEvent* event = front.GetUpdateConfigEvent();
    ASSERT_NE(event, nullptr);
    // The event is kept after the first request; a later one returns the same object.
    EXPECT_EQ(front.GetUpdateConfigEvent(), event);
    // Opened by its name, as another party would do it, so the signal has to pass through the
    // named event and not just through the front's own pointer.
    auto listener = GetEvent(kLogConfigUpdateEvent, kztest::kFrontLogger);
    ASSERT_NE(listener, nullptr);
    // A timeout of 0 only looks at the state: not signalled before the notice, signalled after it.
    EXPECT_EQ(platform::WaitForEvent(*listener, 0), platform::kWaitTimeout);
    EXPECT_TRUE(front.NotifyConfigUpdate());
    EXPECT_EQ(platform::WaitForEvent(*listener, 0), 0u);
}

TEST(FrontInterface, AnswersForItsOwnInterfaceAndIUnknown) {
    kztest::TempMachineRoot root;
    CShareLogger front;
    IKzLogEx* engine = &front;
    const platform::GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    struct Case {
        const platform::GUID* iid;
        platform::HRESULT result;
        void* object;
    };
    const Case cases[] = {{&platform::IID_IUnknown, S_OK, engine},
                          {&IID_IKzLogEx, S_OK, engine},
                          {&other, E_NOINTERFACE, nullptr}};
    for (const Case& c : cases) {
        // Filled with a pointer beforehand, so that a refusal has to write the null itself.
        void* object = &front;
        EXPECT_EQ(engine->QueryInterface(*c.iid, &object), c.result);
        EXPECT_EQ(object, c.object);
    }
    // Both calls return 1 because the front does not live by its reference count; Release must not
    // destroy this object on the stack.
    EXPECT_EQ(engine->AddRef(), 1u);
    EXPECT_EQ(engine->Release(), 1u);
}

}  // namespace
