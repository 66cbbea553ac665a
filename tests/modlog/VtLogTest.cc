/*
 * Runs MyLog inside the test process and checks its two outputs: the UTF-16 log file, read back as
 * bytes or parsed records, and the debugger text, caught by a capture hook. The fixture installs
 * the hook before a test body and removes it after, while the body sets up the file's starting
 * state, such as missing, partly filled, full or blocked by a directory. Constructing a logger
 * already writes a "Ready for record." record, so expected counts start at one and a test's own
 * records usually follow at index 1. Many tests close the logger's scope before reading, so that
 * its destructor has run by then.
 */
#include "modlog/VtLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "LogFileReader.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using kztest::ParsedRecord;
using kztest::U16;

// 10 MiB, that is 10 * 1024 * 1024 bytes. The size itself is still allowed: a file of kLimit bytes
// takes one more record, one of kLimit + 1 rolls first.
constexpr std::uintmax_t kLimit = 10485760;

// Uses the layout of a record's date and time joined by a space. The fields are zero-padded and
// run from year to second, so comparing two such strings as text compares the times.
std::string NowText() {
    const platform::LocalTime t = platform::GetLocalTime();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

// Hidden from the compiler's format checks, which would refuse these at the call site.
const char* NullNarrow() {
    return nullptr;
}
const wchar_t* NullWide() {
    return nullptr;
}
// %n is the conversion under test: it prints nothing and would store a count through a pointer
// argument. The text around it shows that the whole format is kept, not just the part before it.
const char* RejectedNarrow() {
    return "rate 100%n done";
}
const wchar_t* RejectedWide() {
    return L"wide %n";
}

// A logger local to a test body is destroyed before TearDown, so the capture is still in place for
// whatever its destructor sends out.
class VtLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook can be called from whichever thread logs, hence the lock. Each view is copied
        // into a string of its own, so the list doesn't depend on how long the caller's text
        // lives.
        platform::SetDebugOutputCapture([this](std::wstring_view text) {
            std::lock_guard<std::mutex> hold(debugMutex_);
            debug_.emplace_back(text);
        });
    }
    // The installed lambda holds this fixture's address, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { platform::SetDebugOutputCapture({}); }

    fs::path LogDir() const { return kztest::SelfLogDir(); }
    fs::path LogPath() const { return kztest::SelfLogPath(); }
    fs::path BackupPath() const { return kztest::SelfBackupPath(); }

    // A log file of exactly `size` bytes: the byte-order mark, then 'x' characters.
    void PresizeLog(std::uintmax_t size) {
        fs::create_directories(LogDir());
        std::string bytes = "\xFF\xFE";
        // Adds whole two-byte units while they fit; the resize below then supplies the last byte
        // of an odd size. For kLimit + 1 the loop stops at 10485760 bytes and one zero byte
        // follows. The explicit length 2 keeps the zero half of each 'x', which a plain C string
        // would lose.
        while (bytes.size() + 2 <= size)
            bytes.append("x\0", 2);
        bytes.resize(size, '\0');
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the size is checked.
        std::ofstream(LogPath(), std::ios::binary) << bytes;
        ASSERT_EQ(fs::file_size(LogPath()), size);
    }

    // Returns a copy made under the lock, so a test can compare it without holding up threads that
    // still log.
    std::vector<std::wstring> Debug() {
        std::lock_guard<std::mutex> hold(debugMutex_);
        return debug_;
    }

    kztest::TempMachineRoot root_;
    std::mutex debugMutex_;
    std::vector<std::wstring> debug_;
};

TEST_F(VtLogTest, FreshFileStartsWithBomAndTheConstructionRecord) {
    // Taken before and after the logger's life, the two texts bracket the record's stamp, so the
    // test also holds when the second changes in between.
    const std::string before = NowText();
    {
        MyLog log;
        EXPECT_EQ(MyLog::BuildLogPath(), LogPath().make_preferred().wstring());
    }
    const std::string after = NowText();

    const std::string bytes = kztest::ReadBytes(LogPath());
    // Two bytes of byte-order mark and four of the closing CR LF are the least the next two checks
    // need.
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 1u);
    const ParsedRecord& r = records[0];
    EXPECT_GE(r.date + " " + r.time, before);
    EXPECT_LE(r.date + " " + r.time, after);
    EXPECT_EQ(r.level, "TRACE");
    EXPECT_EQ(r.pid, platform::CurrentProcessId());
    EXPECT_EQ(r.tid, platform::CurrentThreadId());
    EXPECT_EQ(r.function, "MyLog::MyLog");
    EXPECT_GT(r.line, 0);
    EXPECT_EQ(r.message, u"Ready for record.");
    // The debugger gets the bare message: no header and no line end.
    EXPECT_EQ(Debug(), std::vector<std::wstring>{L"Ready for record."});
}

TEST_F(VtLogTest, HeaderNamesTheLevelAndLine) {
    // 0 and 4 are no named levels: their records are still written, with nothing between the
    // level's brackets.
    const std::vector<std::pair<int, std::string>> cases = {
        {kMyLogError, "ERROR"}, {kMyLogDebug, "DEBUG"}, {kMyLogTrace, "TRACE"}, {0, ""}, {4, ""}};
    {
        MyLog log;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Each case passes its own line number, 100 to 104, so a record that was swapped or
            // given another's header shows up.
            EXPECT_EQ(log.Write(cases[i].first, __FILE__, 100 + static_cast<int>(i), "Case::Level",
                                "level %d", cases[i].first),
                      1);
        }
    }
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 1 + cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(records[1 + i].level, cases[i].second);
        EXPECT_EQ(records[1 + i].line, 100 + static_cast<int>(i));
        EXPECT_EQ(records[1 + i].function, "Case::Level");
        EXPECT_EQ(records[1 + i].message, U16("level " + std::to_string(cases[i].first)));
    }
}

TEST_F(VtLogTest, FormatsNarrowAndWideMessages) {
    // The two expectations are kept apart because their units can differ: the file is UTF-16,
    // while wchar_t has 32 bits on some platforms. U+1F600 is two units in the file but may be a
    // single wchar_t in the debugger text.
    struct Case {
        std::function<int(MyLog&)> write;
        std::u16string message;
        std::wstring debug;
    };
    // Narrow text is in the system's ANSI code page (UTF-8 where the system is not Windows).
    const std::string ansi = platform::WideToAnsi(L"Grüße 中");
    // The expected text is what survives the trip through the code page, not the literal: a
    // character the page lacks comes back as something else.
    const std::wstring ansiRead = platform::AnsiToWide(ansi);
    const std::vector<Case> cases = {
        {[](MyLog& log) {
             // %5.2f turns 3.14159 into " 3.14", which with the format's own space gives two
             // spaces after the comma; %-4s pads "ab" to four characters on the right.
             return log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Narrow",
                              "%s=%d, %lu, %5.2f|%-4s|", "count", 42, 7ul, 3.14159, "ab");
         },
         u"count=42, 7,  3.14|ab  |", L"count=42, 7,  3.14|ab  |"},
        {[&ansi](MyLog& log) {
             return log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Ansi", "%s", ansi.c_str());
         },
         platform::WideToUtf16(ansiRead), ansiRead},
        {[](MyLog& log) {
             // In a wide format %s takes wide text and %S narrow text, on every platform. Standard
             // C reads %s as narrow there, so passing the format straight to such a library would
             // misread the argument.
             return log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Case::Wide", L"%s and %S", L"wide",
                               "narrow");
         },
         u"wide and narrow", L"wide and narrow"},
        {[](MyLog& log) {
             return log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Case::Astral", L"%s %d%%",
                               L"\U0001F600", 100);
         },
         u"\U0001F600 100%", L"\U0001F600 100%"},
    };
    {
        MyLog log;
        for (const Case& c : cases)
            EXPECT_EQ(c.write(log), 1);
    }
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    const std::vector<std::wstring> debug = Debug();
    ASSERT_EQ(records.size(), 1 + cases.size());
    ASSERT_EQ(debug.size(), 1 + cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[1 + i].message, cases[i].message);
        EXPECT_EQ(debug[1 + i], cases[i].debug);
    }
}

TEST_F(VtLogTest, MessageWithLineBreaksIsWrittenUnchanged) {
    {
        MyLog log;
        log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Breaks", "one\ntwo\r\nthree");
        log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Case::Breaks", L"four\r\n\nfive\r");
    }
    const std::u16string text = kztest::Utf16Units(kztest::ReadBytes(LogPath()));
    // The final "2" is the first digit of the next record's year: it proves that the next header
    // starts right after this record's CR LF.
    EXPECT_NE(text.find(u"---->one\ntwo\r\nthree\r\n2"), std::u16string::npos);
    // The message ends in its own CR, so the record's CR LF after it makes "\r\r\n".
    const std::u16string tail = u"---->four\r\n\nfive\r\r\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(VtLogTest, WithoutAFileRecordsStillReachTheDebuggerOutput) {
    fs::create_directories(LogPath());  // a directory where the file should be: the open fails
    {
        MyLog log;
        // The result is 1 although no file could be opened: it doesn't report whether the record
        // reached the disk.
        EXPECT_EQ(log.Write(kMyLogError, __FILE__, __LINE__, "Case::NoFile", "narrow %d", 1), 1);
        EXPECT_EQ(log.WriteW(kMyLogError, __FILE__, __LINE__, "Case::NoFile", L"wide %d", 2), 1);
    }
    EXPECT_EQ(Debug(), (std::vector<std::wstring>{L"Ready for record.", L"narrow 1", L"wide 2"}));
    EXPECT_TRUE(fs::is_empty(LogPath()));
    // The blocking directory is still the sole entry, so no backup or substitute file was made
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(LogDir()), fs::directory_iterator()), 1);
}

// clang wants a literal format where no argument follows; this case passes none on purpose.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
TEST_F(VtLogTest, NullFormatWritesNothing) {
    MyLog log;
    // The construction record is already in the file at this point, so any later difference would
    // come from the two null calls, which must return 0 and leave not even a header.
    const std::string before = kztest::ReadBytes(LogPath());
    EXPECT_EQ(log.Write(kMyLogError, __FILE__, __LINE__, "Case::Null", NullNarrow()), 0);
    EXPECT_EQ(log.WriteW(kMyLogError, __FILE__, __LINE__, "Case::Null", NullWide()), 0);
    EXPECT_EQ(kztest::ReadBytes(LogPath()), before);
    EXPECT_EQ(Debug(), std::vector<std::wstring>{L"Ready for record."});
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST_F(VtLogTest, RejectedFormatIsRecordedAsItStandsAndReleasesTheLog) {
    {
        MyLog log;
        // The 0 stands where %n would take its pointer, so a formatter that honoured it would
        // store through null. The call must instead return 1 and log the format text unformatted.
        EXPECT_EQ(log.Write(kMyLogError, __FILE__, __LINE__, "Case::Bad", RejectedNarrow(), 0), 1);
        EXPECT_EQ(log.WriteW(kMyLogError, __FILE__, __LINE__, "Case::Bad", RejectedWide(), 0), 1);
        // The lock is recursive, so only another thread shows that it was left.
        std::thread([&log] {
            // If a rejected format had left the lock held, this write would block and the join
            // would never return.
            log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::After", "after %d", 1);
        }).join();
    }
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].message, u"rate 100%n done");
    EXPECT_EQ(records[2].message, u"wide %n");
    EXPECT_EQ(records[3].message, u"after 1");
}

TEST_F(VtLogTest, HeaderIsCutAt2047Characters) {
    const std::string function(3000, 'f');
    {
        MyLog log;
        log.Write(kMyLogDebug, __FILE__, __LINE__, function.c_str(), "tail");
    }
    const std::u16string text = kztest::Utf16Units(kztest::ReadBytes(LogPath()).substr(2));
    const std::vector<std::u16string> records = kztest::SplitRecords(text);
    ASSERT_EQ(records.size(), 2u);
    const std::u16string& record = records[1];
    // The cut applies to the header alone. A 3000-character name pushes the line number and the
    // arrow past the limit, so the message follows directly on the name's last kept 'f'.
    ASSERT_EQ(record.size(), 2047u + 4u);
    EXPECT_EQ(record.substr(2047), u"tail");
    // Skips the six characters of "func: " to the first character of the name; from there to the
    // cut there must be nothing but 'f'.
    const std::size_t names = record.find(u"func: ") + 6;
    EXPECT_EQ(record.substr(names, 2047 - names), std::u16string(2047 - names, u'f'));
}

TEST_F(VtLogTest, ExistingFileIsContinuedWithoutASecondBom) {
    fs::create_directories(LogDir());
    // The literal is split after \xFE because 'e' is a hex digit and would be read as part of the
    // escape. The length 16 is the two-byte mark plus seven units: "early", CR and LF.
    std::ofstream(LogPath(), std::ios::binary) << std::string(
        "\xFF\xFE"
        "e\0a\0r\0l\0y\0\r\0\n\0",
        16);
    { MyLog log; }
    const std::string bytes = kztest::ReadBytes(LogPath());
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE"
                                              "e\0",
                                              4));
    const std::vector<std::u16string> records =
        kztest::SplitRecords(kztest::Utf16Units(bytes.substr(2)));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], u"early");
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(kztest::ParseRecord(records[1]).has_value());
    EXPECT_EQ(kztest::ParseRecord(records[1])->message, u"Ready for record.");
}

TEST_F(VtLogTest, FileAtTheLimitDoesNotRollAndTheFirstRecordPastItDoes) {
    // The size is tested before a record is written, not after: at exactly the limit the
    // construction record still fits the rule and takes the file past it, and the next record
    // finds it too large and rolls.
    PresizeLog(kLimit);
    MyLog log;  // its construction record still goes into the full file
    EXPECT_FALSE(fs::exists(BackupPath()));
    const std::uintmax_t grown = fs::file_size(LogPath());
    EXPECT_GT(grown, kLimit);

    log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Roll", "first after the roll");
    ASSERT_TRUE(fs::exists(BackupPath()));
    // The backup has the full grown size, so the record that caused the roll went into the new
    // file and not into the old one.
    EXPECT_EQ(fs::file_size(BackupPath()), grown);
    const std::u16string backup = kztest::Utf16Units(kztest::ReadBytes(BackupPath()));
    EXPECT_EQ(backup.substr(0, 2), u"\xFEFFx");
    EXPECT_TRUE(backup.ends_with(u"---->Ready for record.\r\n"));

    log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Case::Roll", L"second after the roll");
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, u"first after the roll");
    EXPECT_EQ(records[1].message, u"second after the roll");
}

TEST_F(VtLogTest, SecondRollReplacesTheBackup) {
    PresizeLog(kLimit + 1);
    MyLog log;  // past the limit already: the construction record rolls
    // The backup holds just the presized bytes; the construction record opened the new file.
    EXPECT_EQ(fs::file_size(BackupPath()), kLimit + 1);

    // Grows the file under the open logger, which must notice the new size at its next write. The
    // different excess, 100 instead of 1, tells the second backup from the first by size.
    fs::resize_file(LogPath(), kLimit + 100);
    log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Roll", "after the second roll");
    EXPECT_EQ(fs::file_size(BackupPath()), kLimit + 100);
    const std::u16string backup = kztest::Utf16Units(kztest::ReadBytes(BackupPath()));
    // Near the start, the second backup holds the construction record where the first held only
    // filler. A failed search gives npos, which isn't below 200 either.
    EXPECT_LT(backup.find(u"---->Ready for record.\r\n"), 200u);

    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, u"after the second roll");
    // The log and one backup: a second roll adds no further file.
    EXPECT_EQ(std::distance(fs::directory_iterator(LogDir()), fs::directory_iterator()), 2);
}

TEST_F(VtLogTest, FailedMoveCutsTheLogBackToItsBom) {
    PresizeLog(kLimit + 1);
    fs::create_directories(BackupPath());  // a directory cannot be replaced by the log file
    { MyLog log; }
    EXPECT_TRUE(fs::is_directory(BackupPath()));
    // With the backup's name blocked the old content is given up: a single record means the 'x'
    // filler is gone and the logger still writes.
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, u"Ready for record.");
}

TEST_F(VtLogTest, TwoLoggersOnOneFileLoseNoRecords) {
    // Two processes of the same host and module open the same file; each must append.
    {
        // Two loggers in one process stand in for two processes. A logger that wrote at an offset
        // it remembered, instead of at the file's current end, would overwrite the other's
        // records.
        MyLog first;
        MyLog second;
        for (int i = 0; i < 3; ++i) {
            first.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Shared", "first %d", i);
            second.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Shared", "second %d", i);
        }
    }
    std::vector<std::u16string> messages;
    for (const ParsedRecord& record : kztest::ReadRecords(LogPath()))
        messages.push_back(record.message);
    // All calls come from one thread, so the file must show them in call order, both construction
    // records first.
    EXPECT_EQ(messages, (std::vector<std::u16string>{u"Ready for record.", u"Ready for record.",
                                                     u"first 0", u"second 0", u"first 1",
                                                     u"second 1", u"first 2", u"second 2"}));
}

TEST_F(VtLogTest, RecordsOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 250;
    const std::string padding(200, '.');
    {
        MyLog log;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, &padding, t] {
                for (int r = 0; r < kRecords; ++r) {
                    // Alternates the narrow and the wide call, and with them the level, so that
                    // both ways of writing compete for the file within each thread.
                    if (r % 2 == 0) {
                        log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Threads",
                                  "thread %d record %d %s", t, r, padding.c_str());
                    } else {
                        log.WriteW(kMyLogTrace, __FILE__, __LINE__, "Case::Threads",
                                   L"thread %d record %d %S", t, r, padding.c_str());
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    const std::vector<ParsedRecord> records = kztest::ReadRecords(LogPath());
    // The construction record plus 8 * 250, so 2001.
    ASSERT_EQ(records.size(), 1u + kThreads * kRecords);
    // Holds the record number expected next for each thread, starting at 0 because operator[]
    // creates a zero. Order is required within a thread, not between threads.
    std::map<int, int> next;
    std::map<int, unsigned long> tids;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::string message(records[i].message.begin(), records[i].message.end());
        int t = -1, r = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "thread %d record %d", &t, &r), 2) << message;
        // Rebuilding the whole message, padding included, catches a foreign fragment anywhere in
        // it, not just in the numbers read above.
        EXPECT_EQ(message,
                  "thread " + std::to_string(t) + " record " + std::to_string(r) + " " + padding);
        EXPECT_EQ(r, next[t]++) << "records of thread " << t << " out of order";
        EXPECT_EQ(records[i].level, r % 2 == 0 ? "DEBUG" : "TRACE");
        // The first record of a thread fixes its id and the later ones must agree, so a header has
        // to name the thread that logged, even if another one wrote the bytes.
        if (!tids.contains(t))
            tids[t] = records[i].tid;
        EXPECT_EQ(records[i].tid, tids[t]);
    }
    EXPECT_EQ(tids.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
