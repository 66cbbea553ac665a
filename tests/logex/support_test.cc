/*
 * Tests the helpers the logging engine stands on: checksums, its own diagnostic trace, locking,
 * object security and naming, events, paths and singletons. Tests that write files or create named
 * events build a TempMachineRoot first, and a TraceCapture collects trace messages in memory.
 * Trace level, trace path and environment variables are shared by the whole process, so a test
 * sets them before the call that depends on them. What needs a second or fresh process is a
 * KZ_TEST_CHILD body, started by name from a parent test, which reads the outcome from the exit
 * code.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "TraceCapture.h"
#include "logex/Crc32.h"
#include "logex/EngineTrace.h"
#include "logex/GetEvent.h"
#include "logex/LogLevels.h"
#include "logex/LoggerPath.h"
#include "logex/NamedObjectSecurity.h"
#include "logex/ObjectName.h"
#include "logex/Singleton.h"
#include "logex/SpinLock.h"
#include "platform/module.h"
#include "platform/named_object.h"
#include "platform/os_version.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;

// Reference value for the tests below. std::string::data() is never null, which matters because
// zlib answers a null buffer with 0 whatever the previous value was; an empty string therefore
// passes the previous value through.
std::uint32_t ZlibCrc(std::uint32_t previous, const std::string& bytes) {
    return static_cast<std::uint32_t>(crc32(previous, reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

TEST(Crc32Test, EqualsZlibForEveryLengthAndWhenChained) {
    EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 random(7);
    std::string bytes;
    // The comparison comes before the append, so lengths 0 to 299 are checked and the buffer ends
    // up 300 bytes long for the chaining cases.
    for (int length = 0; length < 300; ++length) {
        EXPECT_EQ(Crc32(0, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                  ZlibCrc(0, bytes))
            << "length " << length;
        bytes += static_cast<char>(random());
    }
    // The cuts cover an empty first part (0), single-byte parts at either end (1 and 299) and an
    // even split. Starting from a nonzero value shows that the previous CRC is really carried in.
    for (std::size_t cut : {0u, 1u, 150u, 299u}) {
        std::uint32_t first = Crc32(0x12345678u, bytes.data(), static_cast<std::ptrdiff_t>(cut));
        std::uint32_t both =
            Crc32(first, bytes.data() + cut, static_cast<std::ptrdiff_t>(bytes.size() - cut));
        EXPECT_EQ(both, ZlibCrc(ZlibCrc(0x12345678u, bytes.substr(0, cut)), bytes.substr(cut)));
    }
}

// Keys and stamps that control blocks and configurations already hold: the bytes they are
// computed over, and so the values, must never move.
TEST(Crc32Test, KeepsTheValuesThatStoredKeysHold) {
    // The CRC runs over UTF-16LE bytes, not over wchar_t, whose size differs between platforms.
    // The file name goes in first and the format text continues from its result, so swapping the
    // two would give another key.
    const std::string name = platform::WideToUtf16Le(L"kzspaimp.cpp");
    const std::string format = platform::WideToUtf16Le(L"Read LocalPrivateKey fail!");
    const std::uint32_t key = Crc32(Crc32(0, name.data(), static_cast<std::ptrdiff_t>(name.size())),
                                    format.data(), static_cast<std::ptrdiff_t>(format.size()));
    EXPECT_EQ(key, 0x62D1E0C8u);
    const std::string discard = platform::WideToUtf16Le(L"12,34");
    EXPECT_EQ(Crc32(0, discard.data(), static_cast<std::ptrdiff_t>(discard.size())), 0x8A89B485u);
}

// Expected values are literals here because zlib differs: it returns 0 for a null buffer. The
// length is signed, and -1 has to count as empty; taken as unsigned it would be a huge size.
TEST(Crc32Test, NullOrEmptyInputKeepsThePreviousValue) {
    EXPECT_EQ(Crc32(0xDEADBEEFu, nullptr, 10), 0xDEADBEEFu);
    EXPECT_EQ(Crc32(0xDEADBEEFu, "x", 0), 0xDEADBEEFu);
    EXPECT_EQ(Crc32(0xDEADBEEFu, "x", -1), 0xDEADBEEFu);
}

TEST(EngineLevelTest, NamesFollowTheEngineNumbering) {
    // Numbers outside 1 to 6, on either side, fall back to the name for 0, so a bad level still
    // yields a printable string.
    const std::pair<int, const wchar_t*> cases[] = {
        {0, L"DISABLE"}, {1, L"FATAL"}, {2, L"ERROR"},   {3, L"WARN"},    {4, L"INFO"},
        {5, L"TRACE"},   {6, L"DEBUG"}, {9, L"DISABLE"}, {-1, L"DISABLE"}};
    for (const auto& [level, name] : cases)
        EXPECT_STREQ(LevelName(level), name) << level;
}

TEST(EngineTraceTest, SilentByDefaultAndALevelOfZeroSuppressesEvenFatal) {
    // Read before anything in this test touches the level, so it sees what the process came in
    // with.
    EXPECT_EQ(EngineTraceLevel(), 0);
    kztest::TraceCapture capture;
    SetEngineTraceLevel(0);
    KZLOGEX_TRACE(kLevelFatal, L"fatal %d", 1);
    EXPECT_TRUE(kztest::TraceCapture::Messages().empty());
    // A message passes when its number is not above the level set: info is 4 and is dropped at
    // warn, 3, while the warning itself gets through. The captured text is the formatted message
    // alone, without the header that file lines carry.
    SetEngineTraceLevel(kLevelWarn);
    KZLOGEX_TRACE(kLevelInfo, L"info");
    KZLOGEX_TRACE(kLevelWarn, L"warn %s %u", L"text", 7u);
    EXPECT_EQ(kztest::TraceCapture::Messages(), std::vector<std::wstring>{L"warn text 7"});
}

// Returns the text after the byte-order mark. A missing, empty or unmarked file gives a marker
// string instead, so the caller's comparison fails with a readable reason. Binary mode keeps CR LF
// intact for the checks on line ends.
std::wstring ReadUtf16File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string data = bytes.str();
    if (data.size() < 2 || data.substr(0, 2) != "\xFF\xFE")
        return L"<no byte-order mark>";
    return platform::Utf16LeToWide(data.substr(2));
}

TEST(EngineTraceTest, FileLinesCarryTheHeaderAndStayWithinTheBuffer) {
    kztest::TempMachineRoot root;
    const auto path = root.path() / "trace.log";
    CEngineTrace::Instance()->SetFilePath(path.wstring());
    SetEngineTraceLevel(kLevelDebug);
    KZLOGEX_TRACE(kLevelInfo, L"hello %d", 42);
    // Calls Trace directly with a level above the one set, and the line is still expected, so
    // Trace does not filter it. The unknown level is written as DISABLE.
    CEngineTrace::Instance()->Trace(9, L"odd level");
    const std::wstring long_text(3000, L'x');
    KZLOGEX_TRACE(kLevelDebug, L"%s", long_text.c_str());

    std::wstring text = ReadUtf16File(path);
    // The level column is at least five wide, so INFO gets a leading space while DISABLE widens it
    // to seven. The message group stops at the CR, and the match includes CR LF, which is why the
    // lengths count both.
    std::wregex line(LR"(\[(.{5,7})\]\[ *\d+\]\[\d\d:\d\d:\d\d\.\d\d\d\]: ([^\r]*)\r\n)");
    std::vector<std::pair<std::wstring, std::wstring>> lines;
    std::vector<std::size_t> lengths;
    for (std::wsregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        lines.emplace_back((*it)[1], (*it)[2]);
        lengths.push_back(static_cast<std::size_t>(it->length()));
    }
    ASSERT_EQ(lines.size(), 3u) << platform::WideToUtf8(text.substr(0, 200));
    EXPECT_EQ(lines[0], std::make_pair(std::wstring(L" INFO"), std::wstring(L"hello 42")));
    EXPECT_EQ(lines[1], std::make_pair(std::wstring(L"DISABLE"), std::wstring(L"odd level")));
    EXPECT_EQ(lines[2].first, L"DEBUG");
    // The 3000 x's are cut so that header and text together fill 1021 characters. The line end is
    // added after the cut; without it the long line would not match the pattern at all.
    EXPECT_EQ(lengths[2], 1023u) << "1021 characters and CR LF";
}

TEST(EngineTraceTest, FilePast10MiBRestartsAfterItsByteOrderMark) {
    kztest::TempMachineRoot root;
    const auto path = root.path() / "wrap.log";
    CEngineTrace::Instance()->SetFilePath(path.wstring());
    SetEngineTraceLevel(kLevelInfo);
    const std::wstring filler(1000, L'f');
    // The 1000 f's plus the header exceed 1021 characters, so every filler line is cut to the same
    // size: 1023 characters of two bytes, 2046 bytes. With a 10 MiB limit, 10485760 / 2046 gives
    // 5125 whole lines, and lines_to_limit is 5126.
    const std::uintmax_t line_bytes = 2 * (1021 + 2);
    const int lines_to_limit = static_cast<int>(CEngineTrace::kFileWrapBytes / line_bytes) + 1;
    for (int i = 0; i < lines_to_limit - 1; ++i)
        KZLOGEX_TRACE(kLevelInfo, L"%s", filler.c_str());
    // After 5125 lines the file holds 2 + 10485750 = 10485752 bytes, eight short of 10 MiB, so the
    // next full line is the one that crosses the limit.
    EXPECT_EQ(std::filesystem::file_size(path), 2 + line_bytes * (lines_to_limit - 1));
    KZLOGEX_TRACE(kLevelInfo, L"wrapping %s", filler.c_str());
    KZLOGEX_TRACE(kLevelInfo, L"after the wrap");
    // The file has grown by one full line, yet the same line is also found at the start below: the
    // crossing line shows up at both ends. Nothing is truncated, so old lines follow the newest
    // ones.
    EXPECT_EQ(std::filesystem::file_size(path), 2 + line_bytes * lines_to_limit)
        << "the old content stays behind the new lines";
    std::wstring text = ReadUtf16File(path);
    const std::size_t first_end = text.find(L"\r\n");
    ASSERT_NE(first_end, std::wstring::npos);
    EXPECT_NE(text.substr(0, first_end).find(L"]: wrapping f"), std::wstring::npos);
    // The crossing line is as long as the filler it replaces, so the next one starts exactly where
    // the second old line did. Being shorter, it overwrites only the front of that line.
    EXPECT_NE(text.substr(first_end + 2, 1023).find(L"]: after the wrap\r\n"), std::wstring::npos);
}

// Sets no level or path itself, so whatever it traces with can come only from the environment the
// parent prepared.
KZ_TEST_CHILD(trace_from_settings) {
    KZLOGEX_TRACE(kLevelInfo, L"admitted %d", 4);
    KZLOGEX_TRACE(kLevelTrace, L"above the level");
    return EngineTraceLevel() == kLevelInfo ? 0 : 1;
}

TEST(EngineTraceTest, EnvironmentSettingsTurnItOnToAFile) {
    kztest::TempMachineRoot root;
    const auto path = root.path() / "settings-trace.log";
    // Set before RunChild so that the child starts with them. The check on the exit code is an
    // EXPECT, not an ASSERT, so the variables are removed even when the child fails.
    kztest::SetEnv(kTraceLevelVariable, "4");
    kztest::SetEnv(kTraceFileVariable, path.string());
    EXPECT_EQ(kztest::RunChild("trace_from_settings"), 0);
    kztest::UnsetEnv(kTraceLevelVariable);
    kztest::UnsetEnv(kTraceFileVariable);
    std::wstring text = ReadUtf16File(path);
    EXPECT_NE(text.find(L"]: admitted 4\r\n"), std::wstring::npos);
    EXPECT_EQ(text.find(L"above the level"), std::wstring::npos);
}

TEST(EngineTraceTest, AnUncreatableFileSilencesTheTrace) {
    kztest::TempMachineRoot root;
    // The directory "missing" is not created, so the file cannot be opened. The level is set after
    // the path and still reads 0 at the end: the failure switches tracing off instead of reaching
    // the caller.
    CEngineTrace::Instance()->SetFilePath((root.path() / "missing" / "trace.log").wstring());
    SetEngineTraceLevel(kLevelInfo);
    KZLOGEX_TRACE(kLevelInfo, L"lost");
    EXPECT_EQ(EngineTraceLevel(), 0);
}

// The word is 1 while held and 0 when free, and the guard's destructor gives it back. The inner
// guard fails twice and is destroyed while the outer one still holds the word; clearing it there
// would let a second holder in.
TEST(SpinLockTest, OneHolderAtATimeAndOnlyTheAcquirerReleases) {
    std::uint32_t word = 0;
    {
        CSpinLock holder;
        ASSERT_TRUE(holder.TryAcquire(&word));
        EXPECT_EQ(word, 1u);
        {
            CSpinLock other;
            EXPECT_FALSE(other.TryAcquire(&word));
            const auto start = std::chrono::steady_clock::now();
            // The holder is on this same thread and cannot release during the call, so an
            // unbounded wait would hang the test. Ten seconds is only a generous ceiling.
            EXPECT_FALSE(other.Acquire(&word)) << "gives up after its bounded wait";
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        }
        EXPECT_EQ(word, 1u) << "a guard that did not acquire leaves the word alone";
    }
    EXPECT_EQ(word, 0u);
}

TEST(SpinLockTest, SerialisesThreads) {
    std::uint32_t word = 0;
    // Deliberately not atomic: the spin lock is its sole protection, and a lost increment would
    // make the final sum fall short.
    long counter = 0;
    std::atomic<int> timeouts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // Declared inside the loop body so that it is released at the end of each pass,
                // also on continue.
                CSpinLock lock;
                if (!lock.Acquire(&word)) {
                    timeouts.fetch_add(1);
                    continue;
                }
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 5000 passes is 20000. An Acquire that gives up under load is counted rather
    // than treated as an error, since its wait is bounded.
    EXPECT_EQ(counter + timeouts.load(), 20000);
    EXPECT_EQ(word, 0u);
}

struct SecurityCase {
    const char* version;
    bool two_entry_dacl;
};

class NamedObjectSecurityTest : public testing::TestWithParam<SecurityCase> {};

TEST_P(NamedObjectSecurityTest, DaclDependsOnTheVersionAndTheLabelIsAlwaysThere) {
    // Set before the object is constructed, so the simulated version is in place whenever it is
    // read.
    kztest::SetEnv(platform::kOsVersionVariable, GetParam().version);
    CNamedObjectSecurity security;
    EXPECT_EQ(security.Attributes(), nullptr) << "nothing built yet: default security";
    ASSERT_TRUE(security.Build());
    const auto& descriptor = security.descriptor();
    EXPECT_EQ(descriptor.revision, 1u);
    EXPECT_TRUE(descriptor.daclPresent);
    // From 6.2 on the list names Everyone (S-1-1-0) and all application packages (S-1-15-2-1).
    // Before that the DACL is present but null, which Windows treats as access for everyone; an
    // empty list would instead deny everyone.
    if (GetParam().two_entry_dacl) {
        ASSERT_TRUE(descriptor.dacl.has_value());
        ASSERT_EQ(descriptor.dacl->size(), 2u);
        EXPECT_EQ((*descriptor.dacl)[0].sid, L"S-1-1-0");
        EXPECT_EQ((*descriptor.dacl)[1].sid, L"S-1-15-2-1");
        EXPECT_EQ((*descriptor.dacl)[1].mask, CNamedObjectSecurity::kGenericAll);
    } else {
        EXPECT_FALSE(descriptor.dacl.has_value()) << "null DACL";
    }
    // In this label ML is a mandatory label, NW forbids writing up and LW is low integrity, so
    // low-integrity processes can still write to the object.
    EXPECT_EQ(descriptor.labelSacl, std::optional<std::wstring>(L"S:(ML;;NW;;;LW)"));
    ASSERT_NE(security.Attributes(), nullptr);
    EXPECT_TRUE(security.Attributes()->everyoneMayWrite);
    EXPECT_TRUE(security.Attributes()->lowIntegrity);
    kztest::UnsetEnv(platform::kOsVersionVariable);
}

// 10.0 has minor version 0 and still has application packages.
INSTANTIATE_TEST_SUITE_P(Versions, NamedObjectSecurityTest,
                         testing::Values(SecurityCase{"6.1", false}, SecurityCase{"6.2", true},
                                         SecurityCase{"6.3", true}, SecurityCase{"10.0", true}),
                         [](const testing::TestParamInfo<SecurityCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "6.1" becomes Version6_1.
                             std::string name = std::string("Version") + info.param.version;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(ObjectNameTest, JoinsWithAnUnderscoreAndCutsAt127Characters) {
    EXPECT_EQ(MakeObjectName(L"Logger", L"LogParam"), L"Logger_LogParam");
    EXPECT_EQ(MakeObjectName(L"Logger", L""), L"Logger");
    // 118 + 1 + 8 = 127 characters just fit. With 119 the total is 128 and the final m is lost;
    // with 200 neither the underscore nor the second part has room.
    const std::wstring fits(118, L'a');
    EXPECT_EQ(MakeObjectName(fits, L"LogParam"), fits + L"_LogParam");
    const std::wstring longer(119, L'a');
    EXPECT_EQ(MakeObjectName(longer, L"LogParam"), longer + L"_LogPara");
    EXPECT_EQ(MakeObjectName(std::wstring(200, L'b'), L"LogParam"), std::wstring(127, L'b'));
}

// Exit codes: 0 when the event was already there, 1 when this process created a second one, 2 when
// none was returned. The signal is set before returning so that the parent can look for it.
KZ_TEST_CHILD(get_event_existing) {
    auto event = GetEvent(L"LogChange", L"Logger");
    if (!event)
        return 2;
    event->Set();
    return event->AlreadyExisted() ? 0 : 1;
}

TEST(GetEventTest, OpensTheEventAnotherProcessCreated) {
    kztest::TempMachineRoot root;
    kztest::TraceCapture capture;
    auto event = GetEvent(L"LogChange", L"Logger");
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event->AlreadyExisted());
    ASSERT_EQ(kztest::RunChild("get_event_existing"), 0) << "no duplicate in the second process";
    // A zero timeout only polls. The first wait succeeds and consumes the signal, so the second
    // has to time out. The parent keeps its handle open while the child runs, which keeps the
    // event alive.
    EXPECT_EQ(platform::WaitForEvent(*event, 0), 0u) << "the child's signal reached this handle";
    EXPECT_EQ(platform::WaitForEvent(*event, 0), platform::kWaitTimeout) << "auto-reset";
    auto messages = kztest::TraceCapture::Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].starts_with(L"GetEvent: Logger_LogChange, ")) << messages[0];
}

TEST(GetEventTest, LoggerNameAloneWithoutAnEventName) {
    kztest::TempMachineRoot root;
    // The cast gives both list elements the same type; a bare nullptr beside L"" would leave the
    // loop's list type undeducible.
    for (const wchar_t* no_event_name : {static_cast<const wchar_t*>(nullptr), L""}) {
        auto event = GetEvent(no_event_name, L"OnlyLogger");
        ASSERT_NE(event, nullptr) << (no_event_name ? "empty" : "null");
        // Opened while the handle above is still held, which shows that the object's name is the
        // logger name with no trailing underscore.
        EXPECT_NE(platform::OpenNamedEvent(L"OnlyLogger"), nullptr);
    }
}

// Unlike MakeObjectName, which cuts, a path that is too long gives no value, as does an empty file
// name. The boundary is 251 + 1 + 7 = 259 characters accepted and one more refused.
TEST(MakeLoggerPathTest, JoinsWithExactlyOneSeparatorWithinTheLimit) {
    EXPECT_EQ(MakeLoggerPath(L"/var/log/kz", L"KzLogEx.ini"), L"/var/log/kz/KzLogEx.ini");
    EXPECT_EQ(MakeLoggerPath(L"/var/log/kz/", L"KzLogEx.ini"), L"/var/log/kz/KzLogEx.ini");
    EXPECT_FALSE(MakeLoggerPath(L"/dir", L"").has_value());
    EXPECT_FALSE(MakeLoggerPath(L"", std::wstring(260, L'f')).has_value());
    const std::wstring dir = L"/" + std::wstring(250, L'd');  // 251 characters
    EXPECT_TRUE(MakeLoggerPath(dir, L"1234567").has_value()) << "259 with the separator";
    EXPECT_FALSE(MakeLoggerPath(dir, L"12345678").has_value()) << "260 is too long";
}

TEST(MakeLoggerPathTest, EmptyDirectoryMeansBesideTheExecutable) {
    const std::wstring exe = platform::HostExecutablePath();
    // The + 1 keeps the separator, so the file name can be appended directly.
    const std::wstring dir = exe.substr(0, exe.rfind(L'/') + 1);
    EXPECT_EQ(MakeLoggerPath(L"", L"KzLogEx.ini"), dir + L"KzLogEx.ini");
}

struct Counted {
    Counted() { constructions.fetch_add(1); }
    static inline std::atomic<int> constructions{0};
};

TEST(SingletonTest, ConcurrentFirstUsesConstructOneInstance) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The index is captured by value because the loop changes it while threads run.
    std::vector<Counted*> seen(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] { seen[t] = KzLogUtils::CSingleton<Counted>::Instance(); });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Counted::constructions.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
}

// Its first construction throws, as one that runs out of memory does.
struct FailsFirst {
    FailsFirst() {
        // fetch_add returns the old count, so the first attempt sees 0 and throws and the second
        // sees 1 and succeeds. The attempt is counted even though construction fails.
        if (attempts.fetch_add(1) == 0)
            throw std::bad_alloc();
    }
    static inline std::atomic<int> attempts{0};
};

// Exit codes of the child below; the nonzero one also covers a second call that returns null.
constexpr int kCreatedAfterAFailure = 0;
constexpr int kFirstCreationDidNotThrow = 1;

// Needs a fresh process, where the attempt count is still 0. If the failed creation left its
// in-progress state behind, the second Instance call would never return, so the parent limits the
// wait.
KZ_TEST_CHILD(singleton_after_failed_creation) {
    try {
        KzLogUtils::CSingleton<FailsFirst>::Instance();
        return kFirstCreationDidNotThrow;
    } catch (const std::bad_alloc&) {
    }
    return KzLogUtils::CSingleton<FailsFirst>::Instance() != nullptr ? kCreatedAfterAFailure
                                                                     : kFirstCreationDidNotThrow;
}

TEST(SingletonTest, ACreationThatThrowsLeavesTheNextCallToCreate) {
    // A child still creating after this long hangs, and is ended.
    auto child = kztest::ChildProcess::OfSelf("singleton_after_failed_creation");
    EXPECT_EQ(child.WaitWithin(std::chrono::seconds(60)), kCreatedAfterAFailure)
        << kztest::ChildProcess::kStillRunning << " means the next call waited for ever";
}

}  // namespace
