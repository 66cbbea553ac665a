/*
 * Checks the shared log session, a named mapping that holds a header, a byte ring and a message
 * queue, along with the control block that processes share beside it. The cases adopt a session
 * through CShareLogFile, with Init before CreateImp, then compare return values, traces and the
 * raw bytes seen through a second view. A CreateImp result of 1 means created, 2 means opened, and
 * a negative value tells which step failed. Time is moved by hand through TickControl, because a
 * reader holds recent bytes back until the write counter has stood still. Cases that need a second
 * process start a child, which reports a failed step by its exit code.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "HoldStill.h"
#include "RawWord.h"
#include "TickControl.h"
#include "TraceCapture.h"
#include "logex/GetEvent.h"
#include "logex/KzLogCtrl.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogFile.h"
#include "logex/SpinLock.h"
#include "platform/named_object.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;

using kztest::WordAt;

// Repeats 26 consecutive characters from seed, so a slice copied from the wrong offset shows up in
// a comparison. Pattern(30) is the alphabet followed by "abcd".
std::string Pattern(std::size_t size, char seed = 'a') {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i % 26);
    return text;
}

// Reads until nothing is left, letting the write counter stand still long enough for the
// reader to drop its margin.
std::string ReadAll(CShareLogFile& file, std::uint32_t& position) {
    std::string out;
    // Read is not told the buffer's size, so the buffer has to hold the largest chunk one call can
    // return.
    std::vector<char> buffer(CShareLogFile::kMaxReadBytes);
    // True while the previous pass read nothing and moved the clock. A second empty read in a row
    // then ends the loop even if bytes are still reported as left, so it cannot spin forever. A
    // read that returns data clears the flag, which gives a later empty read its own clock step.
    bool advanced = false;
    for (;;) {
        std::uint32_t length = 0;
        std::uint32_t left = file.Read(position, buffer.data(), length);
        out.append(buffer.data(), length);
        if (length == 0 && left == 0)
            return out;
        if (length == 0) {
            if (advanced)
                return out;
            kztest::TickControl::Advance(CShareLogFile::kStandStillMs + 5);
        }
        advanced = length == 0;
    }
}

// Gives the cases a machine root of their own, under which the named objects and the configuration
// file are placed, so sessions of one case do not meet those of another.
class SessionTest : public testing::Test {
  protected:
    // Adopts the session of logger (creating it when nobody holds it); returns CreateImp's result.
    int Adopt(CShareLogFile& file, const std::wstring& logger = L"Logger") {
        // Init only has to succeed here; the outcome a caller checks is that of CreateImp, which
        // distinguishes creating from opening.
        EXPECT_EQ(file.Init(logger), 1);
        return file.CreateImp();
    }
    // The session as another handle sees its bytes.
    std::unique_ptr<platform::MappedView> Raw(const std::wstring& logger = L"Logger") {
        // The mapping handle goes away on return while the view stays usable. A null result means
        // that no session of that name could be opened.
        auto mapping = platform::OpenNamedMapping(logger + L"_LogSession");
        return mapping ? mapping->MapView() : nullptr;
    }
    kztest::TempMachineRoot root_;
};

// Pins the byte layout that processes have to agree on. The ring starts at 0x100 and is 0x200000
// long, so the queue starts at 0x200100; its 0x400 bytes end at 0x200500, the size of the whole
// mapping.
TEST_F(SessionTest, CreatedSessionHasItsHeaderRingAndQueueAtTheirOffsets) {
    kztest::TraceCapture capture;
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CShareLogFile::Init Logger"));
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CShareLogFile::CreateImp success"));
    ASSERT_EQ(file.AppendLog("line\r\n", 6), 6);
    ASSERT_TRUE(file.PostMessage({LogMsg_SaveLog, 11, 22, 33}));

    auto view = Raw();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->size(), 0x200500u);
    const std::uint8_t* bytes = view->data();
    // Pairs of byte offset and expected 32-bit value. The 6 at 0x38 follows from the six-byte
    // append and the 1 at 0x48 from the single post, so both calls must come before this check.
    const std::pair<std::size_t, std::uint32_t> header[] = {
        {0x00, 80}, {0x04, 0x200500}, {0x30, 0x200000}, {0x34, 0x100}, {0x38, 6},
        {0x3C, 0},  {0x40, 0x400},    {0x44, 0x200100}, {0x48, 1},     {0x4C, 0}};
    for (const auto& [offset, value] : header)
        EXPECT_EQ(WordAt(bytes, offset), value) << offset;
    // The header's remaining bytes and the gap up to the ring must read zero.
    for (std::size_t offset = 0x08; offset < 0x30; ++offset)
        ASSERT_EQ(bytes[offset], 0) << offset;
    for (std::size_t offset = 0x50; offset < 0x100; ++offset)
        ASSERT_EQ(bytes[offset], 0) << offset;
    EXPECT_EQ(std::memcmp(bytes + 0x100, "line\r\n", 6), 0);
    EXPECT_EQ(bytes[0x106], 0);
    // A queue slot is four 32-bit words, the id and then three parameters, so the 0x400 bytes of
    // the queue hold 64 slots.
    const std::uint32_t slot[] = {WordAt(bytes, 0x200100), WordAt(bytes, 0x200104),
                                  WordAt(bytes, 0x200108), WordAt(bytes, 0x20010C)};
    EXPECT_EQ(slot[0], 1000u);
    EXPECT_EQ(slot[1], 11u);
    EXPECT_EQ(slot[2], 22u);
    EXPECT_EQ(slot[3], 33u);
}

TEST_F(SessionTest, EventsAnnounceAppendsAndPosts) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    auto change = GetEvent(kLogChangeEvent, L"Logger");
    auto message = GetEvent(kLogMessageEvent, L"Logger");
    // Adoption has to have made the events already, otherwise this call would have created one
    // that nobody signals.
    ASSERT_TRUE(change->AlreadyExisted());
    file.AppendLog("x", 1);
    // A wait of 0 ms polls: 0 means signalled, kWaitTimeout means not. The append must wake
    // readers of the log without waking the queue's consumers.
    EXPECT_EQ(platform::WaitForEvent(*change, 0), 0u);
    EXPECT_EQ(platform::WaitForEvent(*message, 0), platform::kWaitTimeout);
    file.PostMessage({LogMsg_DumpFile, 1, 2, 3});
    EXPECT_EQ(platform::WaitForEvent(*message, 0), 0u);
}

TEST_F(SessionTest, NothingWorksBeforeAdoption) {
    CShareLogFile file;
    EXPECT_EQ(file.CreateImp(), -7);
    EXPECT_FALSE(file.TryCreate());
    EXPECT_EQ(file.AppendLog("x", 1), 0);
    // length starts at 5 so that the later check proves Read resets it even when it has no session
    // to read.
    std::uint32_t position = 0, length = 5;
    char buffer[4];
    EXPECT_EQ(file.Read(position, buffer, length), 0u);
    EXPECT_EQ(length, 0u);
    LogQueueMessage message{};
    std::uint32_t index = 0;
    EXPECT_FALSE(file.PostMessage(message));
    EXPECT_FALSE(file.GetMessage(index, message));
    EXPECT_FALSE(file.PeekMessage(message));
    ASSERT_EQ(file.Init(L"Logger"), 1);
    EXPECT_TRUE(file.TryCreate());
    EXPECT_TRUE(file.TryCreate()) << "a second attempt keeps the adopted view";
}

TEST_F(SessionTest, FailedCreationLeavesOnlyOpeningAndSignalsOpenFail) {
    kztest::TraceCapture capture;
    // A folder sits where the mapping's file belongs, which makes creation fail while the events
    // can still be made.
    std::filesystem::create_directories(root_.path() / "run" / "Logger_LogSession.mapping");
    CShareLogFile file;
    EXPECT_EQ(Adopt(file), -1);
    EXPECT_TRUE(kztest::TraceCapture::Messages().back().starts_with(
        L"CShareLogFile::CreateImp CreateFileMapping Logger_LogSession Error : "));
    // The first failure, at creation, must leave this event unsignalled. From the second CreateImp
    // on, the handle just tries to open, gets -2 and signals the event.
    auto open_fail = GetEvent(kLogOpenFailEvent, L"Logger");
    EXPECT_EQ(platform::WaitForEvent(*open_fail, 0), platform::kWaitTimeout);
    EXPECT_EQ(file.CreateImp(), -2);
    EXPECT_TRUE(kztest::TraceCapture::Messages().back().starts_with(
        L"CShareLogFile::CreateImp OpenFileMapping Logger_LogSession Error : "));
    EXPECT_EQ(platform::WaitForEvent(*open_fail, 0), 0u) << "the monitor is asked to create it";
}

TEST_F(SessionTest, EventFailureIsReportedBeforeTheMapping) {
    kztest::TraceCapture capture;
    std::filesystem::create_directories(root_.path());
    // With a plain file in place of the "run" folder no object file can be made under it. The
    // result is -4 rather than -1 because the events are obtained before the mapping.
    std::ofstream(root_.path() / "run") << "not a folder";
    CShareLogFile file;
    EXPECT_EQ(Adopt(file), -4);
    EXPECT_TRUE(kztest::TraceCapture::Messages().back().starts_with(
        L"CShareLogFile::CreateImp Get ChangeEvent Error : "));
}

// A session laid out by someone else: header fields as given, the rest zero.
struct CustomLayout {
    // The defaults form a valid session: 0x100 + 0x200000 = 0x200100 for the queue, and 0x400 more
    // gives 0x200500. A case changes one or two fields and leaves the rest consistent.
    std::uint32_t headerSize = 80, totalSize = 0x200500, dataSize = 0x200000, dataOffset = 0x100,
                  messageAreaSize = 0x400, messageAreaOffset = 0x200100;
    // Kept apart from totalSize so that a header can claim more bytes than the mapping has.
    std::size_t mappingSize = 0x200500;
};

void WriteLayout(platform::MappedView& view, const CustomLayout& layout) {
    LogSessionHeader header = {};
    header.headerSize = layout.headerSize;
    header.totalSize = layout.totalSize;
    header.dataSize = layout.dataSize;
    header.dataOffset = layout.dataOffset;
    header.messageAreaSize = layout.messageAreaSize;
    header.messageAreaOffset = layout.messageAreaOffset;
    // The copy is bounded by the view because one case maps 64 bytes, fewer than the 80 of the
    // header.
    std::memcpy(view.data(), &header, std::min<std::size_t>(sizeof header, view.size()));
}

// The caller has to keep the returned mapping alive: once the last holder is gone the session is
// gone too, and an adopter would create a fresh one and return 1 instead of judging this layout.
std::unique_ptr<platform::NamedMapping> MakeSession(const std::wstring& logger,
                                                    const CustomLayout& layout) {
    const platform::ObjectSecurity security{platform::kSharedObjectSecurity};
    auto mapping =
        platform::CreateNamedMapping(logger + L"_LogSession", layout.mappingSize, &security);
    WriteLayout(*mapping->MapView(), layout);
    return mapping;
}

TEST_F(SessionTest, SessionsFailingValidationAreNeverAdopted) {
    struct Case {
        const char* what;
        CustomLayout layout;
    };
    // Cases carry their own text, since the logger names built from the index would say little in
    // a failure message.
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change) {
        CustomLayout layout;
        change(layout);
        cases.push_back({what, layout});
    };
    add("header size", [](CustomLayout& l) { l.headerSize = 84; });
    add("total size not granular", [](CustomLayout& l) { l.totalSize = 0x200480; });
    add("data offset below 256", [](CustomLayout& l) { l.dataOffset = 0; });
    add("data size not granular", [](CustomLayout& l) { l.dataSize = 0x1FFF80; });
    // The ring would end at 0x100 + 0x200000 = 0x200100, which is 0x100 bytes into a queue
    // starting at 0x200000.
    add("ring runs into the messages", [](CustomLayout& l) { l.messageAreaOffset = 0x200000; });
    // The queue moves along to 0x100 + 0x7FF00 = 0x80000, so the regions still touch without
    // overlapping and the ring's size is what is wrong. A ring of 0x80100 bytes is accepted in a
    // later case.
    add("ring too small", [](CustomLayout& l) {
        l.dataSize = 0x7FF00;
        l.messageAreaOffset = 0x80000;
    });
    add("message area too small", [](CustomLayout& l) { l.messageAreaSize = 0x100; });
    // The queue still ends at 0x200500, 0x100 bytes past the claimed total.
    add("messages past the end", [](CustomLayout& l) { l.totalSize = 0x200400; });
    add("total larger than the mapping", [](CustomLayout& l) { l.mappingSize = 0x200400; });
    // Too short for the 80-byte header itself, so validation must check the mapping's size before
    // it relies on header fields.
    add("header not readable", [](CustomLayout& l) { l.mappingSize = 64; });
    kztest::TraceCapture capture;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A name per case keeps one rejected session from being found by the next case.
        const std::wstring logger = L"Bad" + std::to_wstring(i);
        auto keep = MakeSession(logger, cases[i].layout);
        CShareLogFile file;
        EXPECT_EQ(Adopt(file, logger), -10) << cases[i].what;
        EXPECT_FALSE(file.IsAdopted());
        EXPECT_EQ(kztest::TraceCapture::Messages().back(),
                  L"CShareLogFile::CreateImp CheckSecurity fail, total log disabled");
    }
    // The control case: the unchanged defaults pass, so the refusals above come from the altered
    // fields and not from the way MakeSession builds a session.
    auto keep = MakeSession(L"Good", CustomLayout{});
    CShareLogFile file;
    EXPECT_EQ(Adopt(file, L"Good"), 2) << "a valid layout of another process is opened";
}

TEST_F(SessionTest, AppendRefusesEmptyAndOversizedLines) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // One byte over the limit of 0x8000. An oversized line is refused whole, not cut, which the
    // unchanged write counter shows.
    const std::string big(0x8001, 'b');
    EXPECT_EQ(file.AppendLog(big.data(), 0), 0);
    EXPECT_EQ(file.AppendLog(big.data(), 0x8001), 0);
    EXPECT_EQ(file.WriteCounter(), 0u);
    EXPECT_EQ(file.AppendLog(big.data(), 0x8000), 0x8000);
    EXPECT_EQ(file.WriteCounter(), 0x8000u);
}

TEST_F(SessionTest, AppendAtTheRingEndContinuesAtItsStart) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // Starts ten bytes before the ring's end. The 30 bytes then split into 10 at the end and 20 at
    // the start, while the counter keeps growing to 0x200000 + 20: it counts bytes written, and
    // the place in the ring is its remainder by the ring size.
    file.SharedHeader()->writeCounter = 0x200000 - 10;
    const std::string line = Pattern(30);
    ASSERT_EQ(file.AppendLog(line.data(), 30), 30);
    EXPECT_EQ(file.WriteCounter(), 0x200000u + 20);
    auto view = Raw();
    const std::uint8_t* ring = view->data() + 0x100;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring) + 0x200000 - 10, 10),
              line.substr(0, 10));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring), 20), line.substr(10));
    EXPECT_EQ(view->data()[0x200100], 0) << "the message area is untouched";
}

TEST_F(SessionTest, CounterWrapsPlainlyWhenTheRingDividesTwoToThe32) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // 2^32 is 2048 times the ring size, so the remainder stays continuous when the counter
    // overflows. Here 0xFFFFFF00 maps to 0x1FFF00, 0x100 bytes fill the ring to its end, and the
    // other 0x100 land at the start with the counter at 0x100.
    file.SharedHeader()->writeCounter = 0xFFFFFF00u;
    const std::string line = Pattern(0x200, 'A');
    ASSERT_EQ(file.AppendLog(line.data(), 0x200), 0x200);
    EXPECT_EQ(file.WriteCounter(), 0x100u);
    auto view = Raw();
    const char* ring = reinterpret_cast<const char*>(view->data() + 0x100);
    EXPECT_EQ(std::string(ring + 0x1FFF00, 0x100), line.substr(0, 0x100));
    EXPECT_EQ(std::string(ring, 0x100), line.substr(0x100));

    // ... and the reader restarts at the ring's start, leaving the bytes before the wrap.
    kztest::TraceCapture capture;
    // The position is now numerically above the counter of 0x100. Read cannot tell this from a
    // stale position and starts over at 0, so the first half of the line is given up.
    std::uint32_t position = 0xFFFFFF00u;
    EXPECT_EQ(ReadAll(file, position), line.substr(0x100));
    EXPECT_EQ(position, 0x100u);
    EXPECT_TRUE(kztest::TraceCapture::Contains(
        L"CShareLogFile::Read ReadStart > dwLogEnd, 4294967040 > 256"));
    EXPECT_TRUE(kztest::TraceCapture::Contains(
        L"CShareLogFile::Read ReadStart > dwLogEnd, change start to 0"));
}

TEST_F(SessionTest, CounterRestartsWhenTheRingDoesNotDivideTwoToThe32) {
    CustomLayout odd;
    // Dividing 2^32 by this size leaves 1024, so a plain overflow would jump from ring offset 1024
    // to offset 0 and break the link between counter and ring place.
    odd.dataSize = 0x80100;  // 2049 * 256: not a divisor of 2^32
    odd.messageAreaOffset = 0x100 + 0x80100;
    odd.totalSize = odd.messageAreaOffset + 0x400;
    odd.mappingSize = odd.totalSize;
    auto keep = MakeSession(L"Odd", odd);
    CShareLogFile file;
    ASSERT_EQ(Adopt(file, L"Odd"), 2);

    // The last ring end below 2^32 - 30 that lies above the restart threshold.
    const std::uint64_t ds = odd.dataSize;
    // Works out to 8188 rings, 0xFFFFFC00, which leaves 1024 bytes before the overflow. The
    // assertion below confirms that a counter just past this ring end lies above the restart
    // threshold.
    const std::uint64_t ring_end = (0xFFFFFFFFull - 30) / ds * ds;
    ASSERT_GE(ring_end + 20, 0xFFFF0000ull);
    // Ten bytes before that ring end, so the append crosses it. The counter restarts as if it had
    // been in the first ring, dataSize - 10 + 30, which has the same remainder of 20 and leaves
    // the ring's contents in place.
    file.SharedHeader()->writeCounter = static_cast<std::uint32_t>(ring_end - 10);
    const std::string line = Pattern(30);
    ASSERT_EQ(file.AppendLog(line.data(), 30), 30);
    EXPECT_EQ(file.WriteCounter(), odd.dataSize - 10 + 30) << "restarted, same ring position";
    auto view = Raw(L"Odd");
    const char* ring = reinterpret_cast<const char*>(view->data() + 0x100);
    EXPECT_EQ(std::string(ring + odd.dataSize - 10, 10), line.substr(0, 10));
    EXPECT_EQ(std::string(ring, 20), line.substr(10));

    // Above the threshold without crossing the ring end: plain growth.
    file.SharedHeader()->writeCounter = static_cast<std::uint32_t>(ring_end + 100);
    // This append runs from 100 to 130 bytes past the ring end. Restarting is tied to crossing a
    // ring end, so being above the threshold alone changes nothing.
    file.AppendLog(line.data(), 30);
    EXPECT_EQ(file.WriteCounter(), static_cast<std::uint32_t>(ring_end + 130));
}

TEST_F(SessionTest, ReaderHoldsBackAMarginWhileWritersAreBusy) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    const std::string line = Pattern(100);
    file.AppendLog(line.data(), 100);
    file.AppendLog(line.data(), 100);
    // Read reports in two ways: the return value is what is still waiting after the call, and
    // length is what was copied into the buffer. With bytes held back, the first is 200 while the
    // second is 0.
    std::vector<char> buffer(CShareLogFile::kMaxReadBytes);
    std::uint32_t position = 0, length = 0;
    EXPECT_EQ(file.Read(position, buffer.data(), length), 200u);
    EXPECT_EQ(length, 0u) << "the counter just moved: 256 KiB are held back";
    EXPECT_EQ(position, 0u);
    kztest::TickControl::Advance(5);
    EXPECT_EQ(file.Read(position, buffer.data(), length), 200u);
    EXPECT_EQ(length, 0u) << "still for only 5 ms";
    // Now 15 ms without a change of the counter, long enough for the margin to be dropped and the
    // 200 bytes delivered.
    kztest::TickControl::Advance(10);
    EXPECT_EQ(file.Read(position, buffer.data(), length), 0u);
    EXPECT_EQ(length, 200u);
    EXPECT_EQ(std::string(buffer.data(), 200), line + line);

    // Eight chunks of 0x8000 make exactly the 0x40000 bytes of the margin, so with the 100-byte
    // line the reader may take 100 bytes and no more. The clock does not move in this part, which
    // keeps the margin in force.
    const std::string chunk(0x8000, 'c');
    for (int i = 0; i < 8; ++i)
        file.AppendLog(chunk.data(), 0x8000);
    file.AppendLog(line.data(), 100);  // 256 KiB + 100 bytes waiting
    EXPECT_EQ(file.Read(position, buffer.data(), length), 0x40000u);
    EXPECT_EQ(length, 100u) << "what lies beyond the margin";
    EXPECT_EQ(file.Read(position, buffer.data(), length), 0x40000u);
    EXPECT_EQ(length, 0u);
}

TEST_F(SessionTest, ReadCopiesAtMost32KiBAndWrapsAtTheRingEnd) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // Counter and position start together, 100 bytes before the ring end, so the first chunk has
    // to be gathered from both ends of the ring.
    file.SharedHeader()->writeCounter = 0x200000 - 100;
    std::uint32_t position = 0x200000 - 100;
    const std::string text = Pattern(0x8000) + Pattern(7232, 'K');
    file.AppendLog(text.data(), 0x8000);
    file.AppendLog(text.data() + 0x8000, 7232);
    std::vector<char> buffer(CShareLogFile::kMaxReadBytes);
    std::uint32_t length = 0;
    // Lets the reader see the current counter. The stand-still time is measured from such a
    // sighting, so moving the clock without this call would not release the bytes.
    file.Read(position, buffer.data(), length);
    kztest::TickControl::Advance(20);
    // 40000 bytes wait in total. The first call takes the maximum of 32768 and leaves 7232 for the
    // next.
    EXPECT_EQ(file.Read(position, buffer.data(), length), 7232u);
    EXPECT_EQ(length, 0x8000u);
    EXPECT_EQ(std::string(buffer.data(), 0x8000), text.substr(0, 0x8000));
    EXPECT_EQ(file.Read(position, buffer.data(), length), 0u);
    EXPECT_EQ(std::string(buffer.data(), length), text.substr(0x8000));
    EXPECT_EQ(position, file.WriteCounter());
}

TEST_F(SessionTest, ReaderTooFarBehindIsMovedToKeep31Of32) {
    kztest::TraceCapture capture;
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // The gap of 0x200000 is the entire ring, so the oldest bytes are about to be overwritten.
    file.SharedHeader()->writeCounter = 0x300000;
    std::uint32_t position = 0x100000;  // 2 MiB behind
    std::vector<char> buffer(CShareLogFile::kMaxReadBytes);
    std::uint32_t length = 0;
    file.Read(position, buffer.data(), length);
    // The reader is placed 0x1F0000 bytes behind the counter, 31/32 of the ring, at 0x110000 or
    // 1114112. Adding length accounts for what the same call then read; the gap is far larger than
    // the margin, so no clock step is needed.
    EXPECT_EQ(position, 0x300000u - 0x1F0000u + length);
    EXPECT_TRUE(kztest::TraceCapture::Contains(
        L"CShareLogFile::Read dwReadStart too small, change it form 1048576 to 1114112"));
}

TEST_F(SessionTest, StalePositionFromAnOlderSessionRestartsAtZero) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    file.AppendLog("fresh\r\n", 7);
    // Past the counter of 7, as a position kept from a longer session would be. Reading from 0
    // delivers the new session's bytes instead of waiting for the counter to reach 5000.
    std::uint32_t position = 5000;
    EXPECT_EQ(ReadAll(file, position), "fresh\r\n");
    EXPECT_EQ(position, 7u);
}

TEST_F(SessionTest, StandStillIsDetectedAcrossTheTickWrap) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    file.AppendLog("wrap\r\n", 6);
    kztest::TickControl::To(0xFFFFFFFFu - 2);
    // Smaller than kMaxReadBytes, which is enough here because just six bytes have been written.
    std::vector<char> buffer(64);
    std::uint32_t position = 0, length = 0;
    file.Read(position, buffer.data(), length);
    EXPECT_EQ(length, 0u);
    // From 0xFFFFFFFD to 3 is 6 ms in 32-bit arithmetic. A signed or widened comparison would see
    // time running backwards and keep the bytes back.
    kztest::TickControl::To(3);  // wrapped below the remembered tick
    file.Read(position, buffer.data(), length);
    EXPECT_EQ(std::string(buffer.data(), length), "wrap\r\n");
}

TEST_F(SessionTest, ConsumerBehindByMoreThanTheQueueLosesTheOldest) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(file.PostMessage({LogMsg_SaveLog, i, 0, 0}));
    std::uint32_t index = 0;
    std::vector<std::uint32_t> received;
    LogQueueMessage message{};
    // GetMessage also returns true for a slot that was already consumed, with id 0, so the loop
    // has to skip those and not stop at them.
    while (file.GetMessage(index, message)) {
        if (message.id != 0)
            received.push_back(message.p1);
    }
    // 100 posts went into 64 slots and the consumer is brought to within 63 of the post counter:
    // 100 - 63 = 37, so it receives 37 to 99.
    ASSERT_EQ(received.size(), 63u);
    for (std::uint32_t i = 0; i < 63; ++i)
        EXPECT_EQ(received[i], 37 + i);
    EXPECT_EQ(index, 100u);

    // Each consumer brings its own index, but the slots are shared. Message 90 was emptied above,
    // so this call succeeds and hands out an empty message.
    std::uint32_t second_consumer = 90;
    ASSERT_TRUE(file.GetMessage(second_consumer, message));
    EXPECT_EQ(message.id, 0u) << "consumed by the first consumer";
    std::uint32_t ahead = 500;
    EXPECT_FALSE(file.GetMessage(ahead, message));
    EXPECT_EQ(ahead, 100u) << "an index from an older session is pulled back";
}

TEST_F(SessionTest, PeekTakesTheFirstResumeMessageInAnySlot) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // Ten messages of another kind come first, so the resume messages sit in slots 10 and 12 with
    // a dump message between them.
    for (std::uint32_t i = 0; i < 10; ++i)
        file.PostMessage({LogMsg_SaveLog, i, 0, 0});
    file.PostMessage({LogMsg_ResumeFile, 1, 111, 0});
    file.PostMessage({LogMsg_DumpFile, 2, 0, 0});
    file.PostMessage({LogMsg_ResumeFile, 3, 333, 0});
    LogQueueMessage message{};
    // PeekMessage takes no index and scans for resume messages alone. Despite its name it removes
    // what it finds, which is why the second call returns p1 of 3 and the third finds nothing.
    ASSERT_TRUE(file.PeekMessage(message));
    EXPECT_EQ(message.p1, 1u);
    EXPECT_EQ(message.p2, 111u);
    ASSERT_TRUE(file.PeekMessage(message));
    EXPECT_EQ(message.p1, 3u);
    EXPECT_FALSE(file.PeekMessage(message));
    // Index 10 is the slot emptied by the first peek. The consumer steps over it and still gets
    // the dump message in slot 11, which peeking must leave alone.
    std::uint32_t index = 10;
    ASSERT_TRUE(file.GetMessage(index, message));
    EXPECT_EQ(message.id, 0u) << "the peeked slot is consumed";
    ASSERT_TRUE(file.GetMessage(index, message));
    EXPECT_EQ(message.id, static_cast<std::uint32_t>(LogMsg_DumpFile));
}

TEST_F(SessionTest, QueueLockHeldElsewhereDropsPostsAndPeeks) {
    kztest::TraceCapture capture;
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    file.PostMessage({LogMsg_ResumeFile, 1, 2, 0});
    // Set after the resume message is posted, since a held lock would have turned that post away
    // as well.
    file.SharedHeader()->queueLock = 1;  // another process holds it
    LogQueueMessage message{};
    std::uint32_t index = 0;
    EXPECT_FALSE(file.GetMessage(index, message));
    // An index that moved on despite the failure would skip the message for good.
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(file.PostMessage({LogMsg_SaveLog, 0, 0, 0}));
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CShareLogFile::PostMessage Lock failed!!"));
    EXPECT_FALSE(file.PeekMessage(message));
    EXPECT_TRUE(kztest::TraceCapture::Contains(L"CShareLogFile::PeekMessage Lock failed!!"));
    // Just the post made before the lock was taken is counted; the refused one must leave no trace
    // in the shared header.
    EXPECT_EQ(file.SharedHeader()->postCounter, 1u);
    EXPECT_EQ(file.SharedHeader()->queueLock, 1u) << "not released by those who failed";
}

// ---- across processes ----

void WriteIni(const std::filesystem::path& root, const std::string& text) {
    // Replaces the whole file, and binary mode keeps the \r\n as given on Windows too.
    std::ofstream(root / "KzLogEx.ini", std::ios::binary) << text;
}

// Joins both shared objects while the parent holds them. A create result other than 2 means the
// child made its own, and the different exit codes tell the parent which step went wrong.
KZ_TEST_CHILD(second_process_opens) {
    const std::wstring dir = platform::Utf8ToWide(argv[0]);
    CKzLogCtrl ctrl;
    if (ctrl.Init(L"Shared", dir) != 1 || ctrl.LastCreateResult() != 2)
        return 10;
    // By now the file says LogLevel=1, so a 5 here can have come from the shared block alone.
    if (ctrl.Block()->logLevel != 5 || ctrl.Block()->statsLevel != 3)
        return 11;
    CShareLogFile file;
    if (file.Init(L"Shared") != 1 || file.CreateImp() != 2)
        return 12;
    const char* ring = reinterpret_cast<const char*>(file.SharedHeader()) + 0x100;
    // 13 is the length of the parent's line. Compared straight in the ring, it shows that both
    // processes see the same bytes without involving the reader's margin.
    if (file.WriteCounter() != 13 || std::memcmp(ring, "from parent\r\n", 13) != 0)
        return 13;
    file.AppendLog("from child\r\n", 12);
    return 0;
}

TEST_F(SessionTest, SecondProcessOpensWhatTheFirstCreatedUntilEveryoneLeft) {
    WriteIni(root_.path(), "[Local]\r\nLogLevel=5\r\nStatsLevel=3\r\n");
    {
        CKzLogCtrl ctrl;
        ASSERT_EQ(ctrl.Init(L"Shared", root_.path().wstring()), 1);
        EXPECT_EQ(ctrl.LastCreateResult(), 1);
        CShareLogFile file;
        ASSERT_EQ(Adopt(file, L"Shared"), 1);
        file.AppendLog("from parent\r\n", 13);
        WriteIni(root_.path(), "[Local]\r\nLogLevel=1\r\n");  // an opener must not read it
        ASSERT_EQ(kztest::RunChild("second_process_opens", {root_.path().string()}), 0);
        // Skips the 13 bytes the parent wrote itself.
        std::uint32_t position = 13;
        EXPECT_EQ(ReadAll(file, position), "from child\r\n");
    }
    // The block above has closed the parent's handles and the child has exited, so no holder
    // remains. Declared any earlier, this handle would have kept the old session alive.
    CShareLogFile again;
    ASSERT_EQ(Adopt(again, L"Shared"), 1) << "every holder left: created anew";
    EXPECT_EQ(again.WriteCounter(), 0u);
    auto view = Raw(L"Shared");
    // The old session's lines began at 0x100, so zeros here show that its ring was not reused.
    for (std::size_t i = 0x100; i < 0x200; ++i)
        ASSERT_EQ(view->data()[i], 0) << i;
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Shared", root_.path().wstring()), 1);
    EXPECT_EQ(ctrl.LastCreateResult(), 1);
    EXPECT_EQ(ctrl.Block()->logLevel, 1) << "the new creator reads the file";
}

// argv: logger directory, flag. Creates the control block and then the session of "Joined", and
// holds still at the flag right after each of the two mappings' creation let other processes in.
KZ_TEST_CHILD(create_and_stop_after_each) {
    // Copied into the hook by value, so the hook does not depend on this function's locals.
    const std::string flag = argv[1];
    // The hook runs inside the creation call, at the moment other processes can first open the
    // object. The name check limits the pause to the two mappings, so the parent has to release
    // this child exactly twice.
    platform::SetNamedObjectCreatedHook([flag](const std::wstring& name) {
        if (name == L"Joined_LogParam" || name == L"Joined_LogSession")
            kztest::HoldStillAt(flag);
    });
    CKzLogCtrl ctrl;
    if (ctrl.Init(L"Joined", platform::Utf8ToWide(argv[0])) != 1 || ctrl.LastCreateResult() != 1)
        return 10;
    CShareLogFile file;
    if (file.Init(L"Joined") != 1 || file.CreateImp() != 1)
        return 11;
    return 0;
}

TEST_F(SessionTest, AProcessJoiningRightAfterACreationFindsItInitialised) {
    kztest::TraceCapture capture;
    WriteIni(root_.path(), "[Local]\r\nLogLevel=5\r\nStatsLevel=3\r\n");
    const std::filesystem::path flag = root_.path() / "creator-holds";
    auto creator = kztest::ChildProcess::OfSelf("create_and_stop_after_each",
                                                {root_.path().string(), flag.string()});

    // The child now stands still with the control block just created. Joining before this point
    // could make the parent the creator and the result 1.
    ASSERT_TRUE(kztest::WaitUntilHeld(flag));
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Joined", root_.path().wstring()), 1);
    EXPECT_EQ(ctrl.LastCreateResult(), 2);
    EXPECT_EQ(ctrl.Block()->size, 44u);
    EXPECT_EQ(ctrl.Block()->logLevel, 5) << "the creator's values are there before anyone joins";
    EXPECT_EQ(ctrl.Block()->statsLevel, 3);
    EXPECT_TRUE(ctrl.IsNeedDispose(5));

    // Both stops share one flag, so the first has to be released before the second can be awaited.
    // The second is reached after the session mapping is created.
    ASSERT_TRUE(kztest::LetGo(flag));
    ASSERT_TRUE(kztest::WaitUntilHeld(flag));
    CShareLogFile file;
    ASSERT_EQ(file.Init(L"Joined"), 1);
    EXPECT_EQ(file.CreateImp(), 2) << "the header is valid before anyone joins";
    EXPECT_FALSE(kztest::TraceCapture::Contains(
        L"CShareLogFile::CreateImp CheckSecurity fail, total log disabled"));

    ASSERT_TRUE(kztest::LetGo(flag));
    EXPECT_EQ(creator.Wait(), 0);
    EXPECT_EQ(ctrl.Block()->logLevel, 5);
}

#if !defined(_WIN32)
// Named objects are files of the machine root on POSIX alone; Windows keeps them in the page
// file, where no other process can cut them short.
// argv: a file. Cuts it short, as any account that may write it can.
KZ_TEST_CHILD(cut_file_short) {
    // Cutting to length 0 leaves existing views in place with no file behind them, so a plain
    // access through such a view would raise SIGBUS.
    return ::truncate(argv[0], 0) == 0 ? 0 : 1;
}

// For the session of "Logger" this is run/Logger_LogSession.mapping under the root.
std::string ObjectFile(const std::filesystem::path& root, const std::wstring& name) {
    return (root / "run" / (platform::NamedObjectFileName(name) + ".mapping")).string();
}

TEST_F(SessionTest, ASessionCutShortElsewhereFailsItsCallsAndIsAdoptedAnew) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    ASSERT_EQ(file.AppendLog("before\r\n", 8), 8);
    // Done by another process while this one keeps its view, which is how the loss would reach it
    // in practice.
    ASSERT_EQ(kztest::RunChild("cut_file_short", {ObjectFile(root_.path(), L"Logger_LogSession")}),
              0);

    // The append is the first call to meet the missing bytes. It fails, and the handle drops its
    // adoption, so the calls below behave as they do before any adoption.
    EXPECT_EQ(file.AppendLog("during\r\n", 8), 0);
    EXPECT_FALSE(file.IsAdopted());
    std::uint32_t position = 0, length = 0, index = 0;
    char buffer[16];
    EXPECT_EQ(file.Read(position, buffer, length), 0u);
    LogQueueMessage message{};
    EXPECT_FALSE(file.PostMessage({LogMsg_SaveLog, 1, 2, 3}));
    EXPECT_FALSE(file.GetMessage(index, message));
    EXPECT_FALSE(file.PeekMessage(message));

    EXPECT_TRUE(file.TryCreate()) << "nobody holds the broken session any more: made anew";
    EXPECT_EQ(file.WriteCounter(), 0u);
    EXPECT_EQ(file.AppendLog("after\r\n", 7), 7);
}

// An inaccessible page at the first free place past a view's end, within reach of a session
// layout's 32-bit offsets: an access that strays there kills the process.
class GuardPage {
  public:
    // Probes upwards page by page, starting with the size rounded up to a full page: 0x200500
    // becomes 0x201000 with 4 KiB pages. If no place is free within reach the object stays empty
    // and Offset returns 0.
    GuardPage(const std::uint8_t* view, std::size_t size) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t offset = (size + page - 1) / page * page; offset < kReach;
             offset += page) {
            void* wanted = const_cast<std::uint8_t*>(view) + offset;
            // PROT_NONE makes any access fault, and MAP_FIXED_NOREPLACE refuses an occupied
            // address instead of replacing what is mapped there.
            void* got = ::mmap(wanted, page, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (got == wanted) {
                address_ = got;
                size_ = page;
                offset_ = offset;
                return;
            }
            // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a mere hint and may
            // map elsewhere. Such a page is of no use as a guard and must be given back.
            if (got != MAP_FAILED)
                ::munmap(got, page);
        }
    }
    ~GuardPage() {
        if (address_ != nullptr)
            ::munmap(address_, size_);
    }
    // A copy would unmap the same page a second time, by then possibly someone else's.
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    // From the view's start; 0 when no place was free.
    std::size_t Offset() const { return offset_; }

  private:
    // 1 GiB, low enough that the guard's offset plus a ring and a queue still fits the 32-bit
    // fields of the header.
    static constexpr std::size_t kReach = 0x40000000;
    void* address_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
};

// Holds the first thread that traces, inside its engine call, until Resume; later traces pass.
class TracePause {
  public:
    // Registers the address of self_, not of the object: the engine copies the bytes it is given,
    // and a copied pointer still leads back here while a copied promise would be useless.
    explicit TracePause(int level) {
        CEngineTrace::Instance()->SetCallback(&OnTrace, &self_, sizeof self_);
        SetEngineTraceLevel(level);
    }
    // Tracing is turned off before the members go away. A thread still held in OnTrace has to be
    // resumed and joined first, as it is waiting on one of them.
    ~TracePause() {
        SetEngineTraceLevel(0);
        CEngineTrace::Instance()->SetCallback(nullptr, nullptr, 0);
    }
    TracePause(const TracePause&) = delete;
    TracePause& operator=(const TracePause&) = delete;
    // May be called once per object, since a promise hands out its future a single time; Resume is
    // limited to one call in the same way.
    void WaitUntilHeld() { held_.get_future().wait(); }
    void Resume() { resume_.set_value(); }

  private:
    static void OnTrace(int, void* context, const wchar_t*, const wchar_t*) {
        TracePause* pause = nullptr;
        std::memcpy(&pause, context, sizeof pause);  // the context area is a byte copy
        // The exchange picks exactly one thread to hold. Later ones return at once, which also
        // keeps held_ from being set twice, an error that would throw.
        if (pause->holding_.exchange(true))
            return;
        pause->held_.set_value();
        pause->resumed_.wait();
    }

    TracePause* self_ = this;
    std::atomic<bool> holding_{false};
    std::promise<void> held_;
    std::promise<void> resume_;
    // Has to stay declared below resume_, because members are initialised in order of declaration
    // and this one takes its future from it.
    std::shared_future<void> resumed_ = resume_.get_future();
};

TEST_F(SessionTest, AReadStillOnAVanishedSessionKeepsToItsLayoutWhenALargerOneIsAdopted) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file), 1);
    // Sits past the end of the current view. A read that combined the old view's start with the
    // new layout's data offset would hit this page and kill the process.
    const GuardPage guard(reinterpret_cast<const std::uint8_t*>(file.SharedHeader()),
                          kSessionBytes);
    if (guard.Offset() == 0)
        GTEST_SKIP() << "no free page within 1 GiB past the session's view";
    // Laid out by whoever re-creates the session: its ring lies, from the start of this
    // process's old view, where the guard is.
    CustomLayout larger;
    // The guard's offset is a multiple of the page size, so it also meets the 256-byte granularity
    // that validation demands.
    larger.dataOffset = static_cast<std::uint32_t>(guard.Offset());
    larger.messageAreaOffset = larger.dataOffset + larger.dataSize;
    larger.totalSize = larger.messageAreaOffset + larger.messageAreaSize;
    larger.mappingSize = larger.totalSize;
    const std::string object_file = ObjectFile(root_.path(), L"Logger_LogSession");
    // Keeps the object in existence while file lets go of its broken view. Without this handle
    // TryCreate would create a standard session instead of opening the larger one laid out below.
    auto holder = platform::OpenNamedMapping(L"Logger_LogSession");
    ASSERT_NE(holder, nullptr);

    ASSERT_EQ(file.AppendLog("before\r\n", 8), 8);
    std::uint32_t position = 0, length = 0;
    char buffer[16];
    // Makes the handle remember the counter, so that after the clock step the margin is gone and
    // cannot be the reason why the reader thread gets no bytes.
    ASSERT_EQ(file.Read(position, buffer, length), 8u) << "held back by the margin";
    kztest::TickControl::Advance(CShareLogFile::kStandStillMs + 5);

    TracePause pause(kLevelWarn);
    // 100 lies beyond the counter of 8, which makes Read trace and so stop inside the callback.
    // left starts at 1 so that the final 0 must come from the call.
    std::uint32_t stale_position = 100, left = 1;
    // Found the old view intact and traces the stale position before it copies.
    std::thread reader([&] { left = file.Read(stale_position, buffer, length); });
    pause.WaitUntilHeld();
    // An ASSERT returns from the function it stands in. Inside this lambda a failure still leads
    // on to Resume and join; otherwise the destructor of the unjoined thread would terminate the
    // whole program.
    [&] {
        ASSERT_EQ(kztest::RunChild("cut_file_short", {object_file}), 0);
        // Reading the counter is what notices the loss and drops the adoption, which TryCreate
        // needs: it keeps a view that is still adopted.
        EXPECT_EQ(file.WriteCounter(), 0u);
        ASSERT_FALSE(file.IsAdopted());
        // Grows the same file back, filled with zeros, to the size that the new header claims.
        std::filesystem::resize_file(object_file, larger.mappingSize);
        WriteLayout(*holder->MapView(), larger);
        ASSERT_TRUE(file.TryCreate());
        EXPECT_EQ(file.DataSize(), larger.dataSize);
    }();
    pause.Resume();
    reader.join();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(length, 0u) << "its view vanished under it";

    // The new layout is in force for later calls: the line lands at its data offset, with the
    // counter starting from 0.
    ASSERT_EQ(file.AppendLog("after\r\n", 7), 7);
    auto view = holder->MapView();
    EXPECT_EQ(std::memcmp(view->data() + larger.dataOffset, "after\r\n", 7), 0);
}

TEST_F(SessionTest, AControlBlockCutShortElsewhereCountsAsMissingUntilMappedAnew) {
    WriteIni(root_.path(), "[Local]\r\nLogLevel=5\r\nDumpType=1\r\n");
    // A known starting tick, so that the retry interval is measured by the steps of this case
    // alone.
    kztest::TickControl::To(10000);
    CKzLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(L"Logger", root_.path().wstring()), 1);
    ASSERT_TRUE(ctrl.IsNeedDispose(5));
    ASSERT_EQ(kztest::RunChild("cut_file_short", {ObjectFile(root_.path(), L"Logger_LogParam")}),
              0);

    // With the block lost the calls fall back to defaults: dump type 0, no disposal at level 5,
    // and category 1 reported as discarded.
    EXPECT_EQ(ctrl.GetDumpType(), 0u);
    EXPECT_EQ(ctrl.Block(), nullptr);
    EXPECT_FALSE(ctrl.IsNeedDispose(5));
    EXPECT_TRUE(ctrl.IsDiscarded(1));
    // The block is not rebuilt by the calls above because the clock stood still. One tick past the
    // retry interval, the next query creates it again and reads the file.
    kztest::TickControl::Advance(CKzLogCtrl::kCreateRetryMs + 1);
    EXPECT_TRUE(ctrl.IsNeedDispose(5)) << "made anew from the configuration file";
    EXPECT_EQ(ctrl.LastCreateResult(), 1);
    EXPECT_EQ(ctrl.GetDumpType(), 1u);
}
#endif

// argv: ready file. Joins the session of "Queue" and takes its queue lock the way PostMessage
// does, says so in the ready file and holds it until killed.
KZ_TEST_CHILD(hold_queue_lock) {
    CShareLogFile file;
    // Requires 2, so the parent must have created the session before it starts this child.
    if (file.Init(L"Queue") != 1 || file.CreateImp() != 2)
        return 1;
    CSpinLock spin;
    if (!spin.Acquire(&file.SharedHeader()->queueLock))
        return 2;
    // Written after the lock is taken, so seeing the line proves the lock is held. The temporary
    // stream closes at the end of the statement and thereby flushes it.
    std::ofstream(argv[0]) << "held\n";
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// The holder killed, or stopped by a signal.
class QueueLockTest : public SessionTest, public testing::WithParamInterface<bool> {};

// Covers a lock whose owner can no longer release it, either because it is dead or because it
// stands still. Posts may fail for a while, but one has to get through in the end.
TEST_P(QueueLockTest, AHolderKilledOrStoppedInsideAPostWedgesTheQueueOnlyForAMoment) {
    CShareLogFile file;
    ASSERT_EQ(Adopt(file, L"Queue"), 1);
    const std::filesystem::path ready = root_.path() / "ready";
    auto holder = kztest::ChildProcess::OfSelf("hold_queue_lock", {ready.string()});
    ASSERT_TRUE(kztest::WaitForLine(
        ready, [](const std::string& line) { return line == "held"; }, std::chrono::seconds(30)));
    // Wait makes sure the killed process has really ended, and WaitUntilStopped does the same for
    // the stop signal; otherwise the posts could run against a holder that is still active.
    if (GetParam()) {
        ASSERT_TRUE(holder.Kill());
        holder.Wait();
    } else {
#if !defined(_WIN32)
        ASSERT_TRUE(holder.Signal(SIGSTOP));
        ASSERT_TRUE(holder.WaitUntilStopped());
#endif
    }

    int failed_posts = 0;
    // Single posts give up when they cannot get the lock, so the recovery shows up over repeated
    // attempts. The bound turns a permanent block into a failure instead of a hang.
    while (!file.PostMessage({LogMsg_ResumeFile, 7, 8, 0})) {
        ASSERT_LT(++failed_posts, 100) << "the queue stays wedged";
    }
    LogQueueMessage message{};
    std::uint32_t index = 0;
    ASSERT_TRUE(file.GetMessage(index, message));
    EXPECT_EQ(message.p1, 7u);
    // The first message was consumed by GetMessage, so the peek must find 9 and not 7.
    ASSERT_TRUE(file.PostMessage({LogMsg_ResumeFile, 9, 10, 0}));
    ASSERT_TRUE(file.PeekMessage(message));
    EXPECT_EQ(message.p1, 9u);
    // Whoever took the lock over must also release it, or the queue would be stuck again for the
    // next caller.
    EXPECT_EQ(file.SharedHeader()->queueLock, 0u);
}

#if defined(_WIN32)
// A process stopped by a signal is POSIX's; Windows has no such state of a whole process.
INSTANTIATE_TEST_SUITE_P(Holders, QueueLockTest, testing::Values(true),
                         [](const testing::TestParamInfo<bool>&) { return "Killed"; });
#else
// The bool becomes a readable suffix in the test's name.
INSTANTIATE_TEST_SUITE_P(Holders, QueueLockTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Killed" : "Stopped";
                         });
#endif

// 3 processes with 4 threads and 6000 lines of 40 bytes make 2880000 bytes, more than the ring's
// 2097152. The ring is therefore overwritten in part, and the reader has to read along while the
// writers run.
constexpr int kWriterThreads = 4;
constexpr int kLinesPerThread = 6000;
constexpr int kWriterProcesses = 3;
constexpr std::size_t kLineBytes = 40;

// The format adds up to 40 characters: 16 up to the payload, 22 for the padded payload and 2 for
// the line end. That holds for two-digit process and thread numbers and six-digit line numbers;
// longer ones would be cut and lose the line end.
std::string NumberedLine(int process, int thread, int number) {
    char line[kLineBytes + 1];
    std::snprintf(line, sizeof line, "P%02d T%02d L%06d %-22s\r\n", process, thread, number,
                  "payload");
    return std::string(line, kLineBytes);
}

KZ_TEST_CHILD(append_numbered_lines) {
    const int process = std::atoi(argv[0]);
    CShareLogFile file;
    if (file.Init(L"Busy") != 1 || file.CreateImp() != 2)
        return 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriterThreads; ++t) {
        threads.emplace_back([&file, process, t] {
            for (int n = 0; n < kLinesPerThread; ++n) {
                const std::string line = NumberedLine(process, t, n);
                file.AppendLog(line.data(), static_cast<std::uint32_t>(line.size()));
                // A pause of 2 ms after each 64 lines slows the writers down. If they ran a full
                // ring ahead, the reader would be moved forward and lines would be missing.
                if (n % 64 == 63)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return 0;
}

TEST_F(SessionTest, LinesOfManyWritersArriveOnceAndIntact) {
    CShareLogFile reader;
    ASSERT_EQ(Adopt(reader, L"Busy"), 1);
    std::atomic<int> running{kWriterProcesses};
    std::vector<std::thread> children;
    // Each thread writes its own element and the results are read after the joins, so no lock is
    // needed. The -1 marks a child that never reported.
    std::vector<int> results(kWriterProcesses, -1);
    for (int p = 0; p < kWriterProcesses; ++p) {
        children.emplace_back([&, p] {
            results[p] = kztest::RunChild("append_numbered_lines", {std::to_string(p)});
            running.fetch_sub(1);
        });
    }
    std::string received;
    std::vector<char> buffer(CShareLogFile::kMaxReadBytes);
    std::uint32_t position = 0;
    while (running.load() > 0) {
        std::uint32_t length = 0;
        reader.Read(position, buffer.data(), length);
        received.append(buffer.data(), length);
        // Waits just when nothing could be read, and for 20 ms at most, so the loop also notices
        // that the last writer has finished when no further append signals the event.
        if (length == 0)
            platform::WaitForEvent(*reader.ChangeEvent(), 20);
    }
    for (auto& child : children)
        child.join();
    // Up to 256 KiB may still be held back by the margin. With the writers gone the counter stands
    // still, and ReadAll moves the clock to get the rest.
    received += ReadAll(reader, position);
    for (int p = 0; p < kWriterProcesses; ++p)
        ASSERT_EQ(results[p], 0) << p;

    // A lost or doubled fragment would, as a rule, break this multiple of 40 before any line is
    // parsed.
    ASSERT_EQ(received.size() % kLineBytes, 0u);
    std::map<std::pair<int, int>, int> next;  // each thread's lines arrive in its order
    for (std::size_t offset = 0; offset < received.size(); offset += kLineBytes) {
        int process = -1, thread = -1, number = -1;
        ASSERT_EQ(
            std::sscanf(received.c_str() + offset, "P%02d T%02d L%06d", &process, &thread, &number),
            3)
            << received.substr(offset, kLineBytes);
        // Comparing the full 40 bytes catches a line mixed with another writer's even if its
        // numbers still parse.
        ASSERT_EQ(received.substr(offset, kLineBytes), NumberedLine(process, thread, number));
        // A writer seen for the first time starts at 0. Demanding the exact next number rules out
        // gaps, repeats and reordering within a thread, while the order between threads is left
        // open.
        int& expected = next[{process, thread}];
        ASSERT_EQ(number, expected) << "P" << process << " T" << thread;
        ++expected;
    }
    // The steps above check what arrived; this count of 12 writers and the line totals below also
    // catch writers whose last or entire output is missing.
    ASSERT_EQ(next.size(), static_cast<std::size_t>(kWriterProcesses * kWriterThreads));
    for (const auto& [writer, count] : next)
        EXPECT_EQ(count, kLinesPerThread);
}

}  // namespace
