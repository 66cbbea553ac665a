/*
 * Loads the logger's ini file into a configuration object, changes the object in memory, saves it
 * and compares both the exact text and the reloaded values. The fixture supplies the ini path; raw
 * text goes in through WriteIni, the sections parse and rewrite it, and ReadIni returns the bytes.
 * Tests outside the fixture use no file: they build task objects by hand to check which parts
 * count as requested or done, and call the discard-key and time parsers directly. A configuration
 * needs its path before Load, and Load must run before the file's values can be seen.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "TraceCapture.h"
#include "logex/DiscardCrc.h"
#include "logex/KzLogConfig.h"
#include "logex/LogTime.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;

// The ini file does not exist until a test calls WriteIni, so a test that skips the call exercises
// the missing-file case.
class LogConfigTest : public testing::Test {
  protected:
    void SetUp() override { config_.path = (root_.path() / "KzLogEx.ini").wstring(); }
    // Binary mode keeps "\r\n" as two bytes on any platform. A call replaces the whole file, and
    // the temporary stream closes it at the end of the statement, before a following Load reads
    // it.
    void WriteIni(const std::string& text) {
        std::ofstream(root_.path() / "KzLogEx.ini", std::ios::binary) << text;
    }
    // Binary here too: text mode on Windows would fold "\r\n" into "\n" and the exact line-end
    // comparisons would fail.
    std::string ReadIni() {
        std::ifstream in(root_.path() / "KzLogEx.ini", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    kztest::TempMachineRoot root_;
    CKzLogConfig config_;
};

// A missing file is no error: Load succeeds and replaces the construction values, so fileTimeout
// goes from 168 to 0 and the local log level from 0 to 4.
TEST_F(LogConfigTest, MissingFileLoadsDefaultsAndLocalIsActive) {
    kztest::TraceCapture capture;
    ASSERT_TRUE(config_.Load());
    config_.CheckActiveConfig();
    EXPECT_EQ(config_.activeIndex, kConfigLocal);
    EXPECT_TRUE(
        kztest::TraceCapture::Contains(L"CKzLogConfig::CheckActiveConfig return Local config"));
    // The address is compared, not the contents: ActiveConfig hands out the section inside
    // config_, so a change made through the pointer changes the configuration itself.
    CKzLogTaskConfig* active = config_.ActiveConfig();
    ASSERT_EQ(active, &config_.localConfig);
    EXPECT_EQ(active->logLevel, 4);
    EXPECT_EQ(active->statsLevel, 2);
    for (std::uint32_t value :
         {active->taskId, active->logCrc, active->logParam, active->fileSize, active->dumpType,
          active->outputFlag, active->completeFlag, active->validTime}) {
        EXPECT_EQ(value, 0u);
    }
    EXPECT_EQ(active->startTime, kTimeUnset);
    EXPECT_EQ(active->completeTime, kTimeUnset);
    EXPECT_EQ(config_.fileTimeout, 0u);
    EXPECT_EQ(config_.discardCrc, L"");
    EXPECT_EQ(config_.DiscardStamp(), 0u);
}

// Without a path Load fails before it touches a field. The log level of 0 here, against 4 after
// loading a missing file, tells the two cases apart.
TEST_F(LogConfigTest, EmptyPathLoadsNothingAndKeepsConstructionValues) {
    CKzLogConfig config;
    EXPECT_FALSE(config.Load());
    EXPECT_EQ(config.fileTimeout, 168u);
    EXPECT_EQ(config.localConfig.logLevel, 0);
    EXPECT_EQ(config.localConfig.startTime, kTimeUnset);
    EXPECT_EQ(config.localConfig.completeTime, 0);
    EXPECT_EQ(config.localConfig.state, 0u);
}

TEST_F(LogConfigTest, TaskSectionsRoundTripEveryKey) {
    // SavePath has no field checked here; it stands in the file to show that saving the task
    // sections leaves foreign keys of another section in place.
    WriteIni("[Default]\r\nFileTimeout=24\r\nDiscardCrc=12, 34;56\r\nSavePath=/logs\r\n");
    ASSERT_TRUE(config_.Load());
    EXPECT_EQ(config_.fileTimeout, 24u);
    EXPECT_EQ(config_.discardCrc, L"12, 34;56");
    // Parsing and formatting both use local time, so the expected text below does not depend on
    // the machine's zone.
    const std::int64_t start = ParseTime(L"2023.07.01-08:30");
    ASSERT_NE(start, kTimeUnset);
    for (CKzLogTaskConfig* task : {&config_.cloudConfig, &config_.localConfig}) {
        // Numbers derived from the kind show which section a value belongs to. Local has kind 2,
        // so its base is 200 and it saves TaskId 201, LogParam 205 and ValidTime 209.
        const std::uint32_t base = task->kind * 100;
        task->taskId = base + 1;
        task->logLevel = -1;
        task->statsLevel = 6;
        // A value above the signed 32-bit range, to catch signed conversion on either path: for
        // Local it is 0xFFFFFFF2, written as 4294967282. The level of -1 above must keep its sign
        // instead.
        task->logCrc = 0xFFFFFFF0u + task->kind;
        task->logParam = base + 5;
        task->fileSize = base + 6;
        task->dumpType = 2;
        task->outputFlag = 1;
        task->completeFlag = 7;
        task->startTime = start;
        task->validTime = base + 9;
        task->completeTime = start + 3600;
        ASSERT_TRUE(task->Save());
    }
    const std::string text = ReadIni();
    // The match fixes key order, spelling and line ends of the whole section. CompleteTime is
    // start plus 3600 seconds, hence 09:30.
    EXPECT_NE(
        text.find("[Local]\r\nTaskId=201\r\nLogLevel=-1\r\nStatsLevel=6\r\nLogCrc=4294967282\r\n"
                  "LogParam=205\r\nFileSize=206\r\nDumpType=2\r\nOutputFlag=1\r\n"
                  "CompleteFlag=7\r\nStartTime=2023.07.01-08:30\r\nValidTime=209\r\n"
                  "CompleteTime=2023.07.01-09:30\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("DiscardCrc=12, 34;56\r\nSavePath=/logs\r\n"), std::string::npos);

    // The second object shares nothing with the first but the path, so whatever it holds after
    // Load came from the file.
    CKzLogConfig reloaded;
    reloaded.path = config_.path;
    ASSERT_TRUE(reloaded.Load());
    for (auto [saved, loaded] : {std::pair{&config_.cloudConfig, &reloaded.cloudConfig},
                                 std::pair{&config_.localConfig, &reloaded.localConfig}}) {
        EXPECT_EQ(loaded->taskId, saved->taskId);
        EXPECT_EQ(loaded->logLevel, -1);
        EXPECT_EQ(loaded->statsLevel, 6);
        EXPECT_EQ(loaded->logCrc, saved->logCrc);
        EXPECT_EQ(loaded->logParam, saved->logParam);
        EXPECT_EQ(loaded->fileSize, saved->fileSize);
        EXPECT_EQ(loaded->dumpType, 2u);
        EXPECT_EQ(loaded->outputFlag, 1u);
        EXPECT_EQ(loaded->completeFlag, 7u);
        EXPECT_EQ(loaded->startTime, start);
        EXPECT_EQ(loaded->validTime, saved->validTime);
        EXPECT_EQ(loaded->completeTime, start + 3600);
    }
}

// A date without its time, text that does not scan, and fields outside the calendar read as
// unset and are written back empty. The last are refused rather than carried into their
// neighbours: "0000.00.00-00:00" would become a year before 0, written back as 4294967295.
TEST_F(LogConfigTest, TimesThatAreNoCalendarTimeReadAsUnsetAndSaveEmpty) {
    for (const char* ini : {"[Local]\r\nStartTime=2023.07.01\r\nCompleteTime=garbage\r\n",
                            "[Local]\r\nStartTime=0000.00.00-00:00\r\n"
                            "CompleteTime=2023.13.01-08:30\r\n"}) {
        WriteIni(ini);
        ASSERT_TRUE(config_.Load());
        EXPECT_EQ(config_.localConfig.startTime, kTimeUnset) << ini;
        EXPECT_EQ(config_.localConfig.completeTime, kTimeUnset) << ini;
        config_.localConfig.Save();
        const std::string text = ReadIni();
        // The line end right after the equals sign proves the value empty; the key itself is still
        // written.
        EXPECT_NE(text.find("StartTime=\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("CompleteTime=\r\n"), std::string::npos) << text;
    }
}

// LogWhenError=1 is no field of its own: Load turns it into all ones in both logCrc and logParam.
// FileSize and TaskId are not taken from this section, although the text sets them to 99 and 5.
TEST_F(LogConfigTest, DefaultSectionWithLogWhenErrorAcceptsEveryTrigger) {
    WriteIni(
        "[Default]\r\nLogLevel=3\r\nStatsLevel=1\r\nOutputFlag=1\r\nLogWhenError=1\r\n"
        "FileSize=99\r\nTaskId=5\r\n");
    // A marker set before Load: 77 surviving shows that the field is skipped, where a reset would
    // leave 0 and a read would leave 5.
    config_.defaultConfig.taskId = 77;
    ASSERT_TRUE(config_.Load());
    const CKzLogDefaultConfig& dflt = config_.defaultConfig;
    EXPECT_EQ(dflt.logLevel, 3);
    EXPECT_EQ(dflt.statsLevel, 1);
    EXPECT_EQ(dflt.outputFlag, 1u);
    EXPECT_EQ(dflt.logCrc, 0xFFFFFFFFu);
    EXPECT_EQ(dflt.logParam, 0xFFFFFFFFu);
    EXPECT_EQ(dflt.fileSize, 0u) << "the Default section has no collection";
    EXPECT_EQ(dflt.taskId, 77u) << "not touched";
    EXPECT_EQ(dflt.startTime, kTimeUnset);

    // The file is emptied first so that the comparison covers all that Save writes, including the
    // absence of FileSize and TaskId.
    WriteIni("");
    ASSERT_TRUE(config_.defaultConfig.Save());
    EXPECT_EQ(ReadIni(),
              "[Default]\r\nLogLevel=3\r\nStatsLevel=1\r\nLogWhenError=1\r\nOutputFlag=1\r\n");
    // On saving, LogWhenError is worked out from the fields: with logParam cleared it becomes 0
    // although logCrc still holds all ones.
    config_.defaultConfig.logParam = 0;
    config_.defaultConfig.Save();
    EXPECT_NE(ReadIni().find("LogWhenError=0\r\n"), std::string::npos);
}

struct PredicateCase {
    std::uint32_t fileSize, logCrc, dumpType, completeFlag;
    bool logTask, logDone, crcTask, crcDone, dumpTask, dumpDone, logAndCrcDone, allDone;
};

// A part that was not requested counts as done, so the all-zero row is complete. In completeFlag,
// 1 marks the log, 2 the CRC and 4 the dump: with logCrc 5 and dumpType 2, flag 2 leaves the dump
// open and 6 completes the task. A nonzero logCrc takes precedence over fileSize, so the last row
// is a CRC task and no log task.
TEST(TaskPredicateTest, FollowTheRequestedAndCompletedParts) {
    const PredicateCase cases[] = {
        // fileSize logCrc dumpType flag | logT logD crcT crcD dumpT dumpD l&c all
        {0, 0, 0, 0, false, true, false, true, false, true, true, true},
        {1024, 0, 0, 0, true, false, false, true, false, true, false, false},
        {1024, 0, 0, 1, true, true, false, true, false, true, true, true},
        {1024, 0, 2, 0, true, false, false, true, false, true, false, false},
        {0, 5, 2, 2, false, true, true, true, true, false, true, false},
        {0, 5, 2, 6, false, true, true, true, true, true, true, true},
        {1024, 5, 0, 0, false, true, true, false, false, true, false, false},
    };
    CKzLogConfig owner;
    for (const PredicateCase& c : cases) {
        // A new task for each row keeps flags of one case out of the next.
        CKzLogTaskConfig task(&owner, kConfigLocal);
        task.fileSize = c.fileSize;
        task.logCrc = c.logCrc;
        task.dumpType = c.dumpType;
        task.completeFlag = c.completeFlag;
        SCOPED_TRACE(testing::Message() << c.fileSize << "/" << c.logCrc << "/" << c.dumpType << "/"
                                        << c.completeFlag);
        EXPECT_EQ(task.IsLogTask(), c.logTask);
        EXPECT_EQ(task.IsLogDone(), c.logDone);
        EXPECT_EQ(task.IsCrcTask(), c.crcTask);
        EXPECT_EQ(task.IsCrcDone(), c.crcDone);
        EXPECT_EQ(task.IsDumpTask(), c.dumpTask);
        EXPECT_EQ(task.IsDumpDone(), c.dumpDone);
        EXPECT_EQ(task.IsLogAndCrcDone(), c.logAndCrcDone);
        EXPECT_EQ(task.IsAllDone(), c.allDone);
    }
}

TEST(TaskPredicateTest, CompleteTimeIsStampedOnceAllPartsAreDone) {
    CKzLogConfig owner;
    CKzLogTaskConfig task(&owner, kConfigLocal);
    task.logCrc = 5;
    task.dumpType = 2;
    task.completeFlag = kCompleteCrc;
    // A stale stamp on an unfinished task must be cleared, not merely left alone; 1234 makes the
    // difference visible.
    task.completeTime = 1234;
    task.UpdateCompleteTime();
    EXPECT_EQ(task.completeTime, kTimeUnset) << "the dump part is missing";

    task.completeFlag |= kCompleteDump;
    const std::int64_t before = platform::UnixTimeNow();
    task.UpdateCompleteTime();
    EXPECT_GE(task.completeTime, before);
    EXPECT_LE(task.completeTime, platform::UnixTimeNow());
    const std::int64_t stamped = task.completeTime;
    // Moved back by 100 seconds because a second stamp within the same second would otherwise look
    // like a kept one.
    task.completeTime = stamped - 100;  // a stamp from an earlier run is kept
    task.UpdateCompleteTime();
    EXPECT_EQ(task.completeTime, stamped - 100);
}

TEST(TaskPredicateTest, UnknownKindNeitherLoadsNorSaves) {
    CKzLogConfig owner;
    CKzLogTaskConfig task(&owner, 3);
    EXPECT_FALSE(task.Load());
    EXPECT_FALSE(task.Save());
}

// The stamp covers two bytes per character and no terminator: 12 characters give 24 bytes. The
// explicit UTF-16 conversion matters because wchar_t is four bytes wide on some platforms.
TEST_F(LogConfigTest, DiscardStampIsTheCrcOfTheUtf16Text) {
    WriteIni("[Default]\r\nDiscardCrc=1111,222;333\r\n");
    ASSERT_TRUE(config_.Load());
    ASSERT_EQ(config_.discardCrc.size(), 12u);
    const std::string bytes = platform::WideToUtf16Le(config_.discardCrc);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(config_.DiscardStamp(), crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 24));
}

// Whatever is not a digit separates keys, and numbers wrap at 32 bits: 4294967297 becomes 1, while
// 4294967296 becomes 0 and is dropped like a written zero.
TEST(DiscardCrcTest, EveryRunOfDigitsIsOneKeyExceptZero) {
    struct Case {
        const wchar_t* text;
        std::set<std::uint32_t> keys;
    };
    const Case cases[] = {
        {L"12, 34;56", {12, 34, 56}}, {L"0 7", {7}},    {L"", {}}, {L"abc", {}},
        {L"4294967296", {}},  // wraps to 0
        {L"4294967297x9", {1, 9}},    {L"5,5,,5", {5}},
    };
    // The set starts with 99 and is reused between rows, so a parse that added to the old contents
    // instead of replacing them would fail.
    std::set<std::uint32_t> keys = {99};
    for (const Case& c : cases) {
        ParseDiscardCrc(c.text, keys);
        EXPECT_EQ(keys, c.keys) << platform::WideToUtf8(c.text);
    }
}

TEST(LogTimeTest, FormatAndParseAreInverseToTheMinute) {
    const std::int64_t time = ParseTime(L"2023.07.01-08:30");
    std::wstring text;
    ASSERT_TRUE(FormatTime(time, text));
    EXPECT_EQ(text, L"2023.07.01-08:30");
    // The text still holds the previous result here; a failed format must empty it as well as
    // return false.
    EXPECT_FALSE(FormatTime(kTimeUnset, text));
    EXPECT_EQ(text, L"");
    EXPECT_EQ(ParseTime(L"2023.07.01-08"), kTimeUnset);
    EXPECT_EQ(ParseTime(L""), kTimeUnset);
    ASSERT_TRUE(FormatTime(ParseTime(L"2024.01.15-23:59"), text));
    EXPECT_EQ(text, L"2024.01.15-23:59");
}

// The accepted lower bound is 2 January 1970 because local midnight on the 1st lies before the
// epoch in zones east of Greenwich. Hour 24 and minute 60 are refused, not carried over.
TEST(LogTimeTest, FieldsOutsideTheCalendarAreRefused) {
    const struct {
        const wchar_t* text;
        bool accepted;
    } cases[] = {
        {L"0000.00.00-00:00", false}, {L"0000.01.01-00:00", false}, {L"-001.07.01-08:30", false},
        {L"1969.12.31-23:00", false}, {L"1970.01.02-00:00", true},  {L"2999.12.31-23:59", true},
        {L"2023.00.10-08:30", false}, {L"2023.13.10-08:30", false}, {L"2023.07.00-08:30", false},
        {L"2023.07.32-08:30", false}, {L"2023.07.01-24:00", false}, {L"2023.07.01-08:60", false},
        {L"2023.12.31-23:59", true},
    };
    for (const auto& c : cases) {
        const std::int64_t time = ParseTime(c.text);
        EXPECT_EQ(time != kTimeUnset, c.accepted) << platform::WideToUtf8(c.text);
        std::wstring text;
        if (c.accepted) {
            ASSERT_TRUE(FormatTime(time, text));
            EXPECT_EQ(text, c.text);
        }
    }
}

// Local times in a zone with daylight-saving time: a summer time text is that wall-clock time,
// not one hour off, and reads and saves back unchanged.
TEST(LogTimeTest, SummerAndWinterTimesOfADaylightSavingZone) {
    // In this notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October; tzset makes the C library take up
    // the new value.
    kztest::SetEnv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    const struct {
        const wchar_t* text;
        std::int64_t utc_seconds;
    } cases[] = {
        {L"2023.07.01-08:30", 1688193000},  // 06:30 UTC, summer time
        {L"2024.01.15-23:59", 1705359540},  // 22:59 UTC, standard time
    };
    for (const auto& c : cases) {
        const std::int64_t time = ParseTime(c.text);
        // Reading the July text with the winter offset would give 1688196600, an hour too late.
        EXPECT_EQ(time, c.utc_seconds) << platform::WideToUtf8(c.text);
        std::wstring text;
        ASSERT_TRUE(FormatTime(time, text));
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
