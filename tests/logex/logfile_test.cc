#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HoldStill.h"
#include "LogLines.h"
#include "TickControl.h"
#include "TraceCapture.h"
#include "logex/KzLogFile.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogFile.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;
namespace fs = std::filesystem;

// The UTF-8 byte order mark at the start of a log file. Its three bytes are not part of SavedTotal
// or ReadTotal, which is why sizes below are written as 3 + text.
const std::string kBom = "\xEF\xBB\xBF";

class LogFileTest : public testing::Test {
  protected:
    std::wstring PathOf(const std::string& name) const {
        return platform::Utf8ToWide((root_ / name).string());
    }
    // A file of size bytes: the mark, then 'o' up to the size.
    std::wstring MakeFile(const std::string& name, std::size_t size) const {
        // Sizes below 3 give a cut mark: size 2 writes only its first two bytes, size 0 an empty
        // file.
        std::string bytes = kBom.substr(0, std::min<std::size_t>(size, 3));
        bytes.resize(size, 'o');
        // The stream is a temporary, so it is flushed and closed when the statement ends. It also
        // truncates, which lets a loop reuse one name.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        return PathOf(name);
    }
    std::string Bytes(const std::string& name) const { return kztest::ReadFileBytes(PathOf(name)); }

    kztest::TempMachineRoot root_;
};

TEST_F(LogFileTest, CreateWritesTheMarkAndRefusesASecondFileOrALink) {
    CKzLogFile file;
    ASSERT_TRUE(file.CreateFile(PathOf("a.log")));
    EXPECT_FALSE(file.CreateFile(PathOf("b.log")));
    EXPECT_FALSE(file.Open(MakeFile("c.log", 10)));
    file.Close();
    EXPECT_EQ(Bytes("a.log"), kBom);
    EXPECT_EQ(file.SavedTotal(), 0u);
    EXPECT_FALSE(fs::exists(root_ / "b.log"));

    // Four bytes would pass Open's minimum of three, so the refusal below comes from the link and
    // not from the size.
    std::ofstream(root_ / "target") << "keep";
    fs::create_symlink(root_ / "target", root_ / "link.log");
    CKzLogFile linked;
    EXPECT_FALSE(linked.CreateFile(PathOf("link.log")));
    EXPECT_FALSE(linked.Open(PathOf("link.log")));
    EXPECT_EQ(Bytes("target"), "keep");
}

TEST_F(LogFileTest, OpenGoesOnAtTheEndOfFilesOfThreeBytesOrMore) {
    // The smallest file accepted is the mark alone: 3 bytes open with a total of 0, 50 bytes with
    // 47.
    const struct {
        std::size_t size;
        bool opens;
    } cases[] = {{0, false}, {2, false}, {3, true}, {50, true}};
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(c.size) + ".log";
        const std::wstring path = MakeFile(name, c.size);
        CKzLogFile file;
        ASSERT_EQ(file.Open(path), c.opens) << c.size;
        if (!c.opens) {
            EXPECT_FALSE(file.IsOpen());
            continue;
        }
        EXPECT_EQ(file.SavedTotal(), c.size - 3);
        EXPECT_EQ(file.ReadTotal(), c.size - 3);
        file.WriteToFile(reinterpret_cast<const std::uint8_t*>("new"), 3);
        file.Close();
        EXPECT_EQ(Bytes(name).substr(c.size), "new");
    }
    CKzLogFile missing;
    EXPECT_FALSE(missing.Open(PathOf("missing.log")));
}

TEST_F(LogFileTest, WriteAcrossTheRollSizeGoesOnAtByteThree) {
    CKzLogFile file;
    // Only 0x10 of the 0x20 bytes fit before 0x80000. The first half ends the region and the
    // second goes to byte 3, over the oldest text, so the total reaches 0x80010 while the file
    // ends at 0x80003 bytes.
    ASSERT_TRUE(file.Open(MakeFile("roll.log", 3 + 0x7FFF0)));
    file.SetRollSize(0x80000);
    std::string text(0x20, ' ');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('A' + i);
    file.WriteToFile(reinterpret_cast<const std::uint8_t*>(text.data()), 0x20);
    EXPECT_EQ(file.SavedTotal(), 0x80010u);
    file.Close();
    const std::string bytes = Bytes("roll.log");
    ASSERT_EQ(bytes.size(), 0x80003u);
    EXPECT_EQ(bytes.substr(0, 3), kBom);
    EXPECT_EQ(bytes.substr(3, 0x10), text.substr(0x10));
    EXPECT_EQ(bytes[3 + 0x10], 'o');
    EXPECT_EQ(bytes.substr(0x80003 - 0x10), text.substr(0, 0x10));
}

TEST_F(LogFileTest, WriteThatFillsTheRollSizeEndsTheFileThereAndTheNextStartsOver) {
    CKzLogFile file;
    // The offset 0x90000 lies outside the new region of 0x80000, so SetRollSize moves the total
    // back to 0x80000, whose remainder is 0. The five bytes therefore go to byte 3, and the file
    // is not shortened.
    ASSERT_TRUE(file.Open(MakeFile("fill.log", 3 + 0x90000)));
    file.SetRollSize(0x80000);  // the old text is longer than the new roll size
    ASSERT_EQ(file.SavedTotal() % 0x80000, 0u) << "the region restarts at its beginning";
    file.WriteToFile(reinterpret_cast<const std::uint8_t*>("12345"), 5);
    file.Close();
    const std::string bytes = Bytes("fill.log");
    EXPECT_EQ(bytes.substr(3, 5), "12345");
    EXPECT_EQ(bytes.size(), 3u + 0x90000) << "the rest stays until it is overwritten";
}

TEST_F(LogFileTest, NothingIsWrittenPastTheLimit) {
    CKzLogFile file;
    // With 990 bytes saved and a limit of 1000, the first write takes 10 of its 100 bytes and the
    // second none; the return value is the number taken.
    ASSERT_TRUE(file.Open(MakeFile("limit.log", 3 + 990)));
    file.limit = 1000;
    const std::string text(100, 'n');
    EXPECT_EQ(file.WriteToFile(reinterpret_cast<const std::uint8_t*>(text.data()), 100), 10u);
    EXPECT_EQ(file.WriteToFile(reinterpret_cast<const std::uint8_t*>(text.data()), 100), 0u);
    EXPECT_EQ(file.SavedTotal(), 1000u);
    file.Close();
    EXPECT_EQ(Bytes("limit.log").size(), 1003u);
    EXPECT_EQ(Bytes("limit.log").substr(993), std::string(10, 'n'));
}

TEST_F(LogFileTest, SetRollSizeKeepsTheWritePositionOrRestartsTheRegion) {
    // A resumed file stands at its end: its text is the offset, and a file longer than the
    // initial roll size 0x200000 rolls at its own length.
    const struct {
        std::uint32_t saved;
        std::uint32_t size;
        std::uint32_t rollSize;
        std::uint32_t savedAfter;
    } cases[] = {
        {0x100, 0x1000, 0x80000, 0x100},           // clamped up; the offset fits: unchanged
        {0x90000, 0x80000, 0x80000, 0x80000},      // offset 0x90000 >= new size: region restarts
        {0x210000, 0x80000, 0x80000, 0x200000},    // offset 0x210000 >= new size
        {0x250000, 0x180000, 0x180000, 0x180000},  // offset 0x250000 >= new size
        {0x2C0000, 0x140000, 0x140000, 0x280000},  // offset 0x2C0000 >= new size
        {0x250000, 0x300000, 0x300000, 0x250000},  // offset 0x250000 fits: unchanged
        {0x50, 0xFFFFFFFF, 0xFFFF0000, 0x50},      // clamped down
    };
    for (const auto& c : cases) {
        CKzLogFile file;
        ASSERT_TRUE(file.Open(MakeFile("r.log", 3 + c.saved)));
        file.SetRollSize(c.size);
        EXPECT_EQ(file.RollSize(), c.rollSize) << c.saved;
        EXPECT_EQ(file.SavedTotal(), c.savedAfter) << std::hex << c.saved;
        EXPECT_EQ(file.ReadTotal(), c.savedAfter);
        EXPECT_EQ(file.SavedTotal() % c.rollSize, c.saved >= c.rollSize ? 0 : c.saved)
            << "the write position stays where it was, or restarts at the region's start";
    }
    CKzLogFile closed;
    closed.SetRollSize(0x90000);
    EXPECT_EQ(closed.RollSize(), 0x90000u);
    EXPECT_EQ(closed.SavedTotal(), 0u);
}

void WriteText(CKzLogFile& file, char c, std::size_t count) {
    const std::string chunk(0x10000, c);
    for (std::size_t done = 0; done < count; done += chunk.size()) {
        file.WriteToFile(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                         static_cast<std::uint32_t>(std::min(chunk.size(), count - done)));
    }
}

// A collection of a given size sets the roll size and the limit to it at every save step; the
// size may change under a file that is resumed or rolled over. The new text goes on where the
// file's text stands, and the file ends at its roll size.
TEST_F(LogFileTest, ASizeLimitedFileEndsAtItsRollSizeWhereverItStood) {
    constexpr std::uint32_t kKiB = 1024;
    const struct {
        const char* what;
        std::size_t resumed;   // text of a resumed file; 0 for a new one
        std::uint32_t roll;    // for a new file: its roll size, filled once with 'a'
        std::size_t rolled;    // then this much 'b' from the beginning again
        std::uint32_t size;    // the size set then
        std::string expected;  // the text at the end
    } cases[] = {
        {"resumed longer than the initial roll size", 3072 * kKiB, 0, 0, 4096 * kKiB,
         std::string(3072 * kKiB, 'o') + std::string(1024 * kKiB, 'n')},
        {"exactly full when the roll size grows", 0, 900 * kKiB, 900 * kKiB, 3072 * kKiB,
         std::string(900 * kKiB, 'b') + std::string(2172 * kKiB, 'n')},
        {"rolled, the offset below the new one", 0, 900 * kKiB, 100 * kKiB, 3072 * kKiB,
         std::string(100 * kKiB, 'b') + std::string(2972 * kKiB, 'n')},
        {"rolled, the offset above the new one", 0, 900 * kKiB, 800 * kKiB, 1024 * kKiB,
         std::string(800 * kKiB, 'b') + std::string(224 * kKiB, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CKzLogFile file;
        if (c.resumed != 0) {
            ASSERT_TRUE(file.Open(MakeFile("limited.log", 3 + c.resumed)));
        } else {
            ASSERT_TRUE(file.CreateFile(PathOf("limited.log")));
            file.SetRollSize(c.roll);
            WriteText(file, 'a', c.roll);
            WriteText(file, 'b', c.rolled);
        }
        file.SetRollSize(c.size);
        file.limit = c.size;
        WriteText(file, 'n', c.size + 1024 * kKiB);
        file.Close();
        const std::string bytes = Bytes("limited.log");
        EXPECT_EQ(bytes.size(), 3 + std::size_t{c.size});
        EXPECT_TRUE(bytes.substr(3) == c.expected) << "the text is not the old one, then the new";
    }
}

class RingFileTest : public LogFileTest {
  protected:
    RingFileTest() {
        EXPECT_EQ(ring_.Init(L"Ring"), 1);
        EXPECT_TRUE(ring_.TryCreate());
    }
    // Runs save steps until the ring is drained and done() holds. Once the writers are done the
    // write counter is made to stand still between steps, so that the reader drops its margin;
    // while they write, only real time may do that (their newest bytes may be in flight).
    template <typename Done>
    // While writers run the clock is held, so that a writer preempted between reserving its
    // bytes and copying them is not taken for a counter that stands still on a loaded machine.
    void Drain(CKzLogFile& file, Done done) {
        platform::HoldTickCount(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool drained = false;
        // Two bounds end a drain that gets stuck: the deadline while writers still run, and a
        // million steps once they are done.
        for (int step_after_writers = 0; step_after_writers < 1000000 && !drained;) {
            const std::uint32_t pending = file.SaveShareLog_Stepwise(ring_);
            const bool writers_done = done();
            // The writers may have finished after the step looked at the ring, so pending == 0 is
            // not enough. Once they are done the counter is final, and the read position has to
            // equal it.
            drained = pending == 0 && writers_done && file.readPosition == ring_.WriteCounter();
            if (writers_done && !drained) {
                // No bytes can be in flight any more, so time may pass: one millisecond beyond
                // kStandStillMs makes the unchanged counter count as standing still.
                platform::HoldTickCount(false);
                kztest::TickControl::Advance(CShareLogFile::kStandStillMs + 1);
                ++step_after_writers;
            } else if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        // Needed when the deadline ends the loop with the clock still held.
        platform::HoldTickCount(false);
        EXPECT_TRUE(drained) << "the ring was not drained";
    }
    // Both arguments are offsets within the ring, not running counters, and the range must not
    // wrap. A caller splits a wrapped range in two.
    std::string Ring(std::uint32_t from, std::uint32_t to) const {
        const auto* ring = reinterpret_cast<const char*>(ring_.SharedHeader()) + kRingOffset;
        return std::string(ring + from, ring + to);
    }

    CShareLogFile ring_;
};

TEST_F(RingFileTest, CacheModeTakesOverFarBehindTheRingAndHandsBackWithEveryLineInOrder) {
    kztest::TraceCapture capture(kLevelInfo);
    // More than half a ring waits before the first read; more arrives while the file drains,
    // and the whole stays below what the ring keeps for a reader. The lines that arrive come from
    // one writer: the reader's margin behind the counter is all that keeps it off bytes reserved
    // but not yet copied, and concurrent writers can outrun it while one of them is preempted.
    constexpr int kBacklogLines = 3500;
    constexpr int kLiveLines = 4500;
    constexpr int kLiveWriter = 4;
    // These writers finish before the file is created, so the reader starts more than half a ring
    // behind. All 15,000 lines of 120 bytes make 1,800,000 bytes, below the initial roll size of
    // 0x200000, so the file can keep every line.
    std::vector<int> backlog;
    for (int writer = 1; writer <= 3; ++writer)
        backlog.push_back(kztest::StartLineWriter(L"Ring", writer, 0, kBacklogLines));
    for (int pid : backlog)
        ASSERT_EQ(kztest::WaitChild(pid), 0);
    ASSERT_GT(ring_.WriteCounter(), kRingBytes / 2);

    CKzLogFile file;
    ASSERT_TRUE(file.CreateFile(PathOf("cache.log")));
    const int live = kztest::StartLineWriter(L"Ring", kLiveWriter, 0, kLiveLines);
    // Set only after the child has exited, so that Drain does not take the counter for final too
    // early. The waiting has its own thread because this one runs the save steps.
    std::atomic<bool> writers_done{false};
    std::thread waiter([&] {
        EXPECT_EQ(kztest::WaitChild(live), 0);
        writers_done = true;
    });
    Drain(file, [&] { return writers_done.load(); });
    waiter.join();

    const auto messages = kztest::TraceCapture::Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::wstring& message) {
        return message.starts_with(L"CKzLogFile::Write Change to Cache Mode, LeftSize = ");
    }));
    EXPECT_FALSE(file.IsCacheMode()) << "the cache is written out once the ring calms down";
    EXPECT_LE(file.Pool().SpareCount(), LogBufferPool::kMaxFreeBuffers);
    EXPECT_EQ(file.ReadTotal(), ring_.WriteCounter());
    file.Close();

    const std::string bytes = Bytes("cache.log");
    ASSERT_EQ(bytes.substr(0, 3), kBom);
    ASSERT_EQ(bytes.size(), 3 + std::size_t{ring_.WriteCounter()});
    const kztest::ParsedLines lines = kztest::ParseNumberedLines(std::string_view(bytes).substr(3));
    ASSERT_EQ(lines.error, "");
    for (int writer = 1; writer <= kLiveWriter; ++writer) {
        // Each writer's numbers must come in order without gaps or repeats. How the lines of
        // different writers interleave is not checked.
        EXPECT_EQ(lines.sequences.at(writer),
                  kztest::Sequence(0, writer < kLiveWriter ? kBacklogLines : kLiveLines))
            << "writer " << writer;
    }
}

// A writer stopped between reserving its line and copying it: while it is away for less than
// the reader's wait, the reader stops in front of its line and goes on once it is there; away
// longer, the reader skips that line alone. The file never holds the bytes not yet written.
TEST_F(RingFileTest, AWriterStoppedBetweenReservingAndCopyingCostsTimeNotBytes) {
    kztest::TraceCapture capture(kLevelWarn);
    const struct {
        const char* name;
        std::uint32_t awayMs;
        bool lost;
    } cases[] = {
        {"back within the wait", CShareLogFile::kUnwrittenWaitMs / 2, false},
        {"away longer than the wait", CShareLogFile::kUnwrittenWaitMs + 50, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::wstring logger = L"Stopped" + std::to_wstring(++index);
        CShareLogFile ring;
        ASSERT_EQ(ring.Init(logger), 1);
        ASSERT_TRUE(ring.TryCreate());
        const std::string name = "stopped" + std::to_string(index) + ".log";
        CKzLogFile file;
        ASSERT_TRUE(file.CreateFile(PathOf(name)));
        // Steps with the write counter standing still, so that no margin is held back.
        const auto steps = [&](std::uint32_t ms) {
            for (std::uint32_t passed = 0; passed <= ms;
                 passed += CShareLogFile::kStandStillMs + 1) {
                kztest::TickControl::Advance(CShareLogFile::kStandStillMs + 1);
                file.SaveShareLog_Stepwise(ring);
            }
        };
        kztest::AppendNumberedLines(ring, 1, 0, 100);
        const std::filesystem::path flag = root_ / ("stopped" + std::to_string(index));
        kztest::ChildProcess stopped = kztest::StartStoppedLineWriter(logger, 2, 0, flag);
        kztest::AppendNumberedLines(ring, 1, 100, 100);
        steps(c.awayMs);

        std::string lines;
        for (int i = 0; i < (c.lost ? 200 : 100); ++i)
            lines += kztest::NumberedLine(1, i);
        EXPECT_EQ(Bytes(name), kBom + lines) << c.name;
        ASSERT_TRUE(kztest::LetGo(flag));
        EXPECT_EQ(stopped.Wait(), 0);
        kztest::AppendNumberedLines(ring, 1, 200, 10);
        steps(CShareLogFile::kStandStillMs + 1);
        file.Close();

        const std::string bytes = Bytes(name);
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << c.name;
        const kztest::ParsedLines parsed =
            kztest::ParseNumberedLines(std::string_view(bytes).substr(3));
        ASSERT_EQ(parsed.error, "") << c.name;
        EXPECT_EQ(parsed.sequences.at(1), kztest::Sequence(0, 210)) << c.name;
        EXPECT_EQ(parsed.sequences.count(2), c.lost ? 0u : 1u) << c.name;
        if (!c.lost) {
            EXPECT_EQ(
                bytes.substr(3 + 100 * kztest::kNumberedLineBytes, kztest::kNumberedLineBytes),
                kztest::NumberedLine(2, 0))
                << "the stopped writer's line comes where it reserved it";
        }
        EXPECT_EQ(kztest::TraceCapture::Contains(
                      L"CShareLogFile::Read skip 120 bytes not written at 12000"),
                  c.lost)
            << c.name;
    }
}

TEST_F(RingFileTest, IdleStepsWriteTheCacheOutAndFreeTheSpareBuffers) {
    CKzLogFile file;
    ASSERT_TRUE(file.CreateFile(PathOf("idle.log")));
    const std::string text(5 * kLogBufferBytes, 'c');
    file.WriteToBuffer(reinterpret_cast<const std::uint8_t*>(text.data()),
                       static_cast<std::uint32_t>(text.size()));
    ASSERT_EQ(file.CachedBuffers(), 5u);
    EXPECT_TRUE(file.FlushBuffer_Stepwise());
    EXPECT_EQ(file.CachedBuffers(), 0u);
    EXPECT_EQ(file.Pool().SpareCount(), 5u);
    for (std::uint32_t step = 0; step < CKzLogFile::kIdleStepsBeforeFree; ++step)
        EXPECT_FALSE(file.FlushBuffer_Stepwise());
    EXPECT_EQ(file.Pool().SpareCount(), 5u);
    // One step beyond the constant: the loop above ends exactly at the bound, where the spares are
    // still kept.
    EXPECT_FALSE(file.FlushBuffer_Stepwise());
    EXPECT_EQ(file.Pool().SpareCount(), 0u) << "freed after more than 60 idle steps";
    file.Close();
    EXPECT_EQ(Bytes("idle.log"), kBom + text);
}

TEST_F(RingFileTest, FullCacheDropsItsOldestBufferUnwritten) {
    CKzLogFile file;
    ASSERT_TRUE(file.CreateFile(PathOf("full.log")));
    // Large enough for the cached buffers to fit in one region, so that a wrap cannot be mistaken
    // for dropped buffers.
    file.SetRollSize(0x4000000);
    std::vector<std::uint8_t> buffer(kLogBufferBytes);
    for (std::size_t i = 0; i < CKzLogFile::kMaxCachedBuffers + 1; ++i) {
        std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(i));
        file.WriteToBuffer(buffer.data(), kLogBufferBytes);
    }
    // Of the kMaxCachedBuffers + 1 buffers written two are gone, so an overfilled cache settles at
    // one less than the maximum. The handed-out count agrees, which shows that dropped buffers go
    // back to the pool.
    EXPECT_EQ(file.CachedBuffers(), CKzLogFile::kMaxCachedBuffers - 1);
    EXPECT_EQ(file.Pool().HandedOutCount(), CKzLogFile::kMaxCachedBuffers - 1);
    file.Close();
    const std::string bytes = Bytes("full.log");
    ASSERT_EQ(bytes.size(), 3 + (CKzLogFile::kMaxCachedBuffers - 1) * kLogBufferBytes);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[3]), 2u) << "buffers 0 and 1 were dropped";
}

TEST_F(RingFileTest, SaveUpToEndsTheFileAtTheTriggerLine) {
    kztest::AppendNumberedLines(ring_, 1, 0, 100);
    const std::uint32_t trigger = ring_.WriteCounter();
    kztest::AppendNumberedLines(ring_, 1, 100, 50);
    const std::uint32_t end = ring_.WriteCounter();

    CKzLogFile fresh;
    ASSERT_TRUE(fresh.CreateFile(PathOf("trigger.log")));
    ASSERT_TRUE(fresh.SaveUpTo(trigger, ring_));
    fresh.Close();
    EXPECT_EQ(Bytes("trigger.log"), kBom + Ring(0, trigger));

    CKzLogFile whole;
    ASSERT_TRUE(whole.CreateFile(PathOf("whole.log")));
    ASSERT_TRUE(whole.SaveUpTo(0, ring_)) << "0 stands for the current write counter";
    whole.Close();
    EXPECT_EQ(Bytes("whole.log"), kBom + Ring(0, end));

    CKzLogFile ahead;
    ASSERT_TRUE(ahead.CreateFile(PathOf("ahead.log")));
    EXPECT_FALSE(ahead.SaveUpTo(end + 1000, ring_)) << "a position the ring has not reached";

    // A reader past the trigger keeps what it wrote and stops at the trigger's read total.
    CKzLogFile behind;
    ASSERT_TRUE(behind.CreateFile(PathOf("behind.log")));
    Drain(behind, [] { return true; });
    ASSERT_TRUE(behind.SaveUpTo(trigger, ring_));
    EXPECT_EQ(behind.limit, trigger);
}

// A collection without a size limit goes on past 4 GiB of text, and a trigger still ends its
// file at the trigger line. A resumed sparse file of almost 4 GiB under a small roll size gets
// there within a few MiB of text.
TEST_F(RingFileTest, TotalsGoOnPastFourGibibytesOfText) {
    std::ofstream(root_ / "huge.log", std::ios::binary) << kBom;
    fs::resize_file(root_ / "huge.log", 3 + std::uint64_t{CKzLogFile::kMaxRollSize});
    CKzLogFile file;
    ASSERT_TRUE(file.Open(PathOf("huge.log")));
    file.SetRollSize(CKzLogFile::kMinRollSize);
    const int lines = static_cast<int>(0x100000 / kztest::kNumberedLineBytes);
    kztest::AppendNumberedLines(ring_, 1, 0, lines);
    Drain(file, [] { return true; });
    EXPECT_GT(file.SavedTotal(), 0xFFFFFFFFu);
    EXPECT_EQ(file.ReadTotal(), file.SavedTotal());

    kztest::AppendNumberedLines(ring_, 2, 0, 1);
    const std::uint32_t trigger = ring_.WriteCounter();
    kztest::AppendNumberedLines(ring_, 1, lines, 10);
    ASSERT_TRUE(file.SaveUpTo(trigger, ring_));
    const auto newest = static_cast<std::size_t>(file.SavedTotal() % CKzLogFile::kMinRollSize);
    file.Close();
    const std::string bytes = Bytes("huge.log");
    ASSERT_EQ(bytes.size(), 3u + CKzLogFile::kMinRollSize);
    // The file is circular: its text in order begins after the newest byte.
    const std::string text = bytes.substr(3 + newest) + bytes.substr(3, newest);
    EXPECT_EQ(text.substr(text.size() - 2 * kztest::kNumberedLineBytes),
              kztest::NumberedLine(1, lines - 1) + kztest::NumberedLine(2, 0))
        << "the text does not end with the trigger line";
}

TEST_F(RingFileTest, SaveUpToTakesAtMostThirtyOneThirtySecondsOfTheRing) {
    // One full ring and 100 lines more, so that the oldest lines are overwritten and the saved
    // range crosses the ring's end.
    const int lines = static_cast<int>(kRingBytes / kztest::kNumberedLineBytes) + 100;
    kztest::AppendNumberedLines(ring_, 2, 0, lines);
    const std::uint32_t trigger = ring_.WriteCounter();
    const std::uint32_t keep = kRingBytes - kRingBytes / 32;

    CKzLogFile file;
    ASSERT_TRUE(file.CreateFile(PathOf("recent.log")));
    ASSERT_TRUE(file.SaveUpTo(trigger, ring_));
    file.Close();
    const std::string bytes = Bytes("recent.log");
    ASSERT_EQ(bytes.size(), 3u + keep);
    // Keeping 31/32 of a ring leaves out the oldest part, which writers overwrite next. The start
    // is a byte position, not a line boundary, so the file may begin within a line, but it must
    // end with the complete last line.
    const std::uint32_t start = (trigger - keep) % kRingBytes;
    EXPECT_EQ(bytes.substr(3), Ring(start, kRingBytes) + Ring(0, trigger % kRingBytes));
    EXPECT_EQ(bytes.substr(bytes.size() - kztest::kNumberedLineBytes),
              kztest::NumberedLine(2, lines - 1));
}

}  // namespace
