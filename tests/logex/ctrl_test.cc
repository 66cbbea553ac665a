/*
 * Creates or opens a logger's shared control block and checks the answers that logging threads
 * draw from it. The first control to Init a name fills the block from the ini file; later ones
 * open it and take what it holds, so a second control object can play another process. Raw views
 * check the byte layout, and Publish pushes a changed configuration to all holders. Failures are
 * forced with a blocked run folder, an undersized block or a frozen child process, while the tick
 * offset moves time past the retry interval without sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "HoldStill.h"
#include "RawWord.h"
#include "TickControl.h"
#include "TraceCapture.h"
#include "logex/Crc32.h"
#include "logex/KzLogConfig.h"
#include "logex/KzLogCtrl.h"
#include "platform/clock.h"
#include "platform/named_object.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;

using kztest::WordAt;

class LogCtrlTest : public testing::Test {
  protected:
    // Has to run before the Init that creates the block: the creator reads the file then, and an
    // opener does not look at its levels.
    void WriteIni(const std::string& text) {
        std::ofstream(root_.path() / "KzLogEx.ini", std::ios::binary) << text;
    }
    std::wstring Dir() const { return root_.path().wstring(); }
    // The block as another handle sees its bytes.
    std::unique_ptr<platform::MappedView> RawBlock(const std::wstring& logger) {
        // The mapping object ends with this function while the caller goes on using the view, so
        // the view must not depend on it. Null means that no such block exists.
        auto mapping = platform::OpenNamedMapping(logger + L"_LogParam");
        return mapping ? mapping->MapView() : nullptr;
    }
    kztest::TempMachineRoot root_;
};

TEST_F(LogCtrlTest, CreatorPublishesTheIniIntoTheBlockAtItsOffsets) {
    WriteIni(
        "[Default]\r\nDiscardCrc=12,34\r\n"
        "[Local]\r\nLogLevel=5\r\nStatsLevel=3\r\nLogCrc=777\r\nLogParam=9\r\nDumpType=2\r\n"
        "OutputFlag=1\r\nCompleteFlag=2\r\n");
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", Dir()), 1);
    EXPECT_EQ(ctrl.LastCreateResult(), 1);

    auto view = RawBlock(L"Logger");
    ASSERT_NE(view, nullptr);
    // The block is 1024 bytes long, but its first word says 44: eleven 32-bit words, ending at
    // 0x2C, are in use.
    ASSERT_EQ(view->size(), 1024u);
    const std::uint8_t* bytes = view->data();
    const std::string stamp_text = platform::WideToUtf16Le(L"12,34");
    // CompleteFlag=2 marks the CRC part done and leaves the requested dump open, hence 0 for the
    // dump at 0x20 and 1 for log and CRC at 0x24. The last word is the checksum of the discard
    // text in UTF-16.
    const std::pair<std::size_t, std::uint32_t> expected[] = {
        {0x00, 44},
        {0x04, 2},
        {0x08, 5},
        {0x0C, 3},
        {0x10, 777},
        {0x14, 9},
        {0x18, 2},
        {0x1C, 1},
        {0x20, 0},
        {0x24, 1},
        {0x28, Crc32(0, stamp_text.data(), static_cast<std::ptrdiff_t>(stamp_text.size()))}};
    for (const auto& [offset, value] : expected) {
        EXPECT_EQ(WordAt(bytes, offset), value) << "offset " << offset;
    }
    // Bytes past the used fields must stay zero.
    for (std::size_t offset = 0x2C; offset < 1024; ++offset)
        ASSERT_EQ(bytes[offset], 0) << offset;
    EXPECT_EQ(ctrl.GetDumpType(), 2u);
    // The change goes straight into shared memory: the other view sees it with no Publish in
    // between.
    ctrl.SetDumpType(1);
    EXPECT_EQ(WordAt(bytes, 0x18), 1u);
}

// With no task requested both done flags are 1, since a part nobody asked for counts as complete;
// an empty discard text has stamp 0.
TEST_F(LogCtrlTest, MissingIniGivesLocalDefaults) {
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", Dir()), 1);
    const LogParamBlock* block = ctrl.Block();
    EXPECT_EQ(block->size, 44u);
    EXPECT_EQ(block->activeKind, 2u);
    EXPECT_EQ(block->logLevel, 4);
    EXPECT_EQ(block->statsLevel, 2);
    EXPECT_EQ(block->logCrc, 0u);
    EXPECT_EQ(block->logDone, 1u);
    EXPECT_EQ(block->dumpDone, 1u);
    EXPECT_EQ(block->discardStamp, 0u);
}

// Init answers 1 or 0, while CreateImp tells more: -4 without a name, 0 when a block is already
// held, 1 when created and 2 when opened.
TEST_F(LogCtrlTest, ResultCodesOfInitAndCreateImp) {
    kztest::TraceCapture capture;
    CKzLogCtrl unnamed;
    EXPECT_EQ(unnamed.CreateImp(), -4);
    EXPECT_FALSE(unnamed.TryCreate());

    CKzLogCtrl first;
    ASSERT_EQ(first.Init(L"Logger", Dir()), 1);
    EXPECT_EQ(first.LastCreateResult(), 1);
    EXPECT_EQ(first.CreateImp(), 0) << "a mapping is held already";
    EXPECT_EQ(first.Init(L"Other", L"/elsewhere"), 1);

    // Written after the block exists, so level 6 would show up in the second control if an opener
    // read the file.
    WriteIni("[Local]\r\nLogLevel=6\r\n");
    CKzLogCtrl second;
    ASSERT_EQ(second.Init(L"Logger", Dir()), 1);
    EXPECT_EQ(second.LastCreateResult(), 2);
    EXPECT_EQ(second.Block()->logLevel, 4) << "an opener does not read the file";
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CKzLogCtrl::CreateImp success"));
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CKzLogCtrl::Init Logger_LogParam, Dir=" + Dir() +
                                               L", result: 1"));
}

TEST_F(LogCtrlTest, OpenedBlockTooSmallToHoldItsFieldsDisablesLogging) {
    kztest::TraceCapture capture;
    const platform::ObjectSecurity security{platform::kSharedObjectSecurity};
    // Created first, so that the control opens this block instead of making its own. Its 16 bytes
    // cannot hold the 44 bytes of fields.
    auto foreign = platform::CreateNamedMapping(L"Logger_LogParam", 16, &security);
    ASSERT_NE(foreign, nullptr);
    CKzLogCtrl ctrl;
    EXPECT_EQ(ctrl.Init(L"Logger", Dir()), 0);
    EXPECT_EQ(ctrl.LastCreateResult(), -7);
    EXPECT_EQ(ctrl.Block(), nullptr);
    EXPECT_TRUE(
        kztest::TraceCapture::Contains(L"CKzLogCtrl::CreateImp IsBadWritePtr, total log disabled"));
    // Without a usable block the answers lean towards silence: no level is wanted and any key
    // counts as discarded.
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_TRUE(ctrl.IsDiscarded(1));
    EXPECT_EQ(ctrl.CreateImp(), -7) << "no handle was kept: the next attempt opens again";
}

struct DisposeCase {
    int logLevel, statsLevel, level;
    bool wanted;
};

// A level is wanted when it is at least 1 and does not exceed the larger threshold. With 1 and 5,
// level 5 passes through the second threshold alone; level 0 fails even at 6 and 6.
TEST_F(LogCtrlTest, IsNeedDisposeComparesBothThresholds) {
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", Dir()), 1);
    const DisposeCase cases[] = {
        {4, 2, -1, false}, {4, 2, 0, false},   {4, 2, 1, true},  {4, 2, 4, true},
        {4, 2, 5, false},  {4, 2, 6, false},   {1, 5, 5, true},  {1, 5, 6, false},
        {6, 6, 0, false},  {-1, -1, 1, false}, {0, 0, 1, false},
    };
    for (const DisposeCase& c : cases) {
        // Writing the fields directly shows that the answer is taken from the live block at each
        // call.
        ctrl.Block()->logLevel = c.logLevel;
        ctrl.Block()->statsLevel = c.statsLevel;
        EXPECT_EQ(ctrl.IsNeedDispose(c.level), c.wanted)
            << c.logLevel << "/" << c.statsLevel << " level " << c.level;
    }
}

TEST_F(LogCtrlTest, MissingBlockAnswersNoLogDiscardAllNoDump) {
    CKzLogCtrl ctrl;
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_TRUE(ctrl.IsDiscarded(12345));
    EXPECT_EQ(ctrl.GetDumpType(), 0u);
    // Setting a value without a block is ignored, not remembered for later.
    ctrl.SetDumpType(2);
    EXPECT_EQ(ctrl.GetDumpType(), 0u);
}

// A file where the run folder belongs makes every named-object creation fail.
class BlockedRunDir {
  public:
    // Build this before the run folder exists: opening a file stream on a folder fails without an
    // exception, and nothing would be blocked. The root is created first because the stream does
    // not make parent folders.
    explicit BlockedRunDir(const std::filesystem::path& root) : path_(root / "run") {
        std::filesystem::create_directories(root);
        std::ofstream(path_) << "blocked";
    }
    void Unblock() { std::filesystem::remove(path_); }

  private:
    std::filesystem::path path_;
};

TEST_F(LogCtrlTest, AfterAFailedCreationRetriesAtMostOncePerSecond) {
    kztest::TraceCapture capture;
    // The clock is placed before Init because the failed creation at 50000 starts the retry
    // interval.
    kztest::TickControl::To(50000);
    BlockedRunDir blocked(root_.path());
    CKzLogCtrl ctrl;
    EXPECT_EQ(ctrl.Init(L"Logger", Dir()), 0);
    EXPECT_EQ(ctrl.LastCreateResult(), -1);
    const std::wstring begin = L"CKzLogCtrl::CreateImp Begin";
    EXPECT_EQ(kztest::TraceCapture::Count(begin), 1);

    kztest::TickControl::To(50000 + 500);
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_EQ(kztest::TraceCapture::Count(begin), 1) << "within 1000 ms: no new attempt";
    // Two calls were held back, yet the notice is traced once.
    EXPECT_EQ(kztest::TraceCapture::Count(
                  L"CKzLogCtrl::IsNeedDispose: we maybe has no SECURITY right, wait other create "
                  L"it, try open it!"),
              1);

    // 1500 ms after the first attempt the interval has passed, so one new attempt is made, and it
    // becomes the start of the next interval.
    kztest::TickControl::To(50000 + 1500);
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_EQ(kztest::TraceCapture::Count(begin), 2);
    EXPECT_EQ(ctrl.LastCreateResult(), -2) << "after a failed creation only opening is tried";
    EXPECT_TRUE(kztest::TraceCapture::Messages().back().starts_with(
        L"CKzLogCtrl::CreateImp OpenFileMapping Logger_LogParam Error : "));

    blocked.Unblock();
    // After its failed creation the waiting control merely opens, so it cannot recover until
    // somebody else makes the block.
    CKzLogCtrl creator;  // another process that may create the block
    ASSERT_EQ(creator.Init(L"Logger", Dir()), 1);
    kztest::TickControl::To(50000 + 1500 + 500);
    EXPECT_FALSE(ctrl.IsNeedDispose(1)) << "still within 1000 ms of the last attempt";
    // The last attempt was at 51500: 52000 is too early, 53000 is late enough.
    kztest::TickControl::To(50000 + 1500 + 1500);
    EXPECT_TRUE(ctrl.IsNeedDispose(1));
    EXPECT_EQ(ctrl.LastCreateResult(), 2);
}

// argv: a flag. Holds still at it (until killed) while it creates the control block of "Frozen",
// holding what other processes' creates and opens of it wait for.
KZ_TEST_CHILD(freeze_creating_the_block) {
    const platform::ObjectSecurity security = platform::kSharedObjectSecurity;
    const std::string flag = argv[0];
    // The callback runs in the middle of the creation, which therefore stays unfinished for as
    // long as the child holds still.
    auto block = platform::CreateNamedMapping(
        L"Frozen_LogParam", kLogParamBlockBytes, &security,
        [&flag](std::uint8_t*, std::size_t) { kztest::HoldStillAt(flag); });
    return block ? 0 : 1;
}

TEST_F(LogCtrlTest, AFrozenCreatorInAnotherProcessNeverHangsALoggingThread) {
    const std::filesystem::path flag = root_.path() / "frozen";
    auto creator = kztest::ChildProcess::OfSelf("freeze_creating_the_block", {flag.string()});
    // Without this wait the control below could reach the name before the child and create the
    // block itself.
    ASSERT_TRUE(kztest::WaitUntilHeld(flag));

    CKzLogCtrl ctrl;
    // Run on a thread of its own so that a hang becomes a failed test instead of a stuck one.
    auto logging = std::async(std::launch::async, [&] {
        const int init = ctrl.Init(L"Frozen", Dir());
        // Moves past the interval; otherwise IsNeedDispose would be held back and never meet the
        // frozen creator.
        kztest::TickControl::Advance(CKzLogCtrl::kCreateRetryMs + 1);
        const bool wanted = ctrl.IsNeedDispose(1);
        return init == 0 && !wanted;
    });
    if (logging.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The child must die before FAIL returns: the destructor of a future from std::async waits
        // for its thread, which may be stuck behind the child.
        creator.Kill();
        FAIL() << "Init and IsNeedDispose wait for the frozen creator without end";
    }
    EXPECT_TRUE(logging.get()) << "both report the block missing";
    // The code decides what follows: after -1 the control would merely open, while after -2 here
    // it may still create, as the result of 1 below shows.
    EXPECT_EQ(ctrl.LastCreateResult(), -2) << "a busy creation is no failure to create";

    creator.Kill();
    // Waits until the child is gone, so that its hold on the name has ended before the next
    // attempt.
    creator.Wait();
    kztest::TickControl::Advance(CKzLogCtrl::kCreateRetryMs + 1);
    EXPECT_TRUE(ctrl.IsNeedDispose(1)) << "the next attempt creates the block";
    EXPECT_EQ(ctrl.LastCreateResult(), 1);
}

TEST_F(LogCtrlTest, RetryThrottleAcrossTheTickWrap) {
    kztest::TraceCapture capture;
    kztest::TickControl::To(0xFFFFFFFFu - 300);
    BlockedRunDir blocked(root_.path());
    CKzLogCtrl ctrl;
    EXPECT_EQ(ctrl.Init(L"Logger", Dir()), 0);
    // 200 ms after the failed attempt and still below the wrap, so no retry is made.
    kztest::TickControl::To(0xFFFFFFFFu - 100);
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_EQ(kztest::TraceCapture::Count(L"CKzLogCtrl::CreateImp Begin"), 1);

    blocked.Unblock();
    CKzLogCtrl creator;
    ASSERT_EQ(creator.Init(L"Logger", Dir()), 1);
    // Just 501 ms have really passed, less than the interval. The attempt is allowed because the
    // count is now smaller than the recorded one; otherwise the control could stay silent until
    // the count caught up.
    kztest::TickControl::To(
        200);  // wrapped: now lies below the last attempt, which no longer holds it back
    EXPECT_TRUE(ctrl.IsNeedDispose(1));
}

TEST_F(LogCtrlTest, DiscardSetFollowsThePublishedStamp) {
    WriteIni("[Default]\r\nDiscardCrc=12, 34;56\r\n");
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", Dir()), 1);
    for (std::uint32_t key : {12u, 34u, 56u})
        EXPECT_TRUE(ctrl.IsDiscarded(key)) << key;
    for (std::uint32_t key : {0u, 1u, 7u, 1234u})
        EXPECT_FALSE(ctrl.IsDiscarded(key)) << key;

    // Changes the file alone; the stamp in the block still belongs to the old text.
    WriteIni("[Default]\r\nDiscardCrc=0 7\r\n");
    EXPECT_TRUE(ctrl.IsDiscarded(12)) << "the set is reloaded only when the stamp changes";
    CKzLogCtrl other;  // another process of the logger
    ASSERT_EQ(other.Init(L"Logger", Dir()), 1);
    CKzLogConfig config;
    config.path = (root_.path() / "KzLogEx.ini").wstring();
    ASSERT_TRUE(config.Load());
    // Order matters: Load brings in the new text, CheckActiveConfig picks the section, and Publish
    // then writes that section and the new stamp.
    config.CheckActiveConfig();
    ctrl.Publish(&config);
    EXPECT_FALSE(ctrl.IsDiscarded(12));
    EXPECT_TRUE(ctrl.IsDiscarded(7));
    // The block carries the stamp and not the keys, so the other control notices the new stamp and
    // has to fetch the list from the file itself.
    EXPECT_TRUE(other.IsDiscarded(7));
    EXPECT_FALSE(other.IsDiscarded(0));
}

TEST_F(LogCtrlTest, PublishWritesTheChosenSection) {
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", Dir()), 1);
    CKzLogConfig config;
    config.cloudConfig.logLevel = 6;
    config.cloudConfig.statsLevel = 1;
    config.cloudConfig.logCrc = 42;
    config.cloudConfig.fileSize = 100;
    config.cloudConfig.dumpType = 1;
    // The log part has no flag here, yet logDone becomes 1: with logCrc set the task is a CRC
    // task, and fileSize does not make it a log task.
    config.cloudConfig.completeFlag = kCompleteCrc | kCompleteDump;
    config.activeIndex = kConfigCloud;
    ctrl.Publish(&config);
    // The pointer leads into shared memory, so the later checks see the current values without
    // fetching it again.
    const LogParamBlock* block = ctrl.Block();
    EXPECT_EQ(block->activeKind, 1u);
    EXPECT_EQ(block->logLevel, 6);
    EXPECT_EQ(block->logCrc, 42u);
    EXPECT_EQ(block->dumpType, 1u);
    EXPECT_EQ(block->logDone, 1u);
    EXPECT_EQ(block->dumpDone, 1u);

    config.activeIndex = 7;  // no such section: nothing changes
    // A level of 1 in the default section would reveal a fallback to it for the unknown index.
    config.defaultConfig.logLevel = 1;
    ctrl.Publish(&config);
    EXPECT_EQ(block->logLevel, 6);
    ctrl.Publish(nullptr);
    EXPECT_EQ(block->logLevel, 6);
}

}  // namespace
