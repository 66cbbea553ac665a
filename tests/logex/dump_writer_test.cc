/*
 * Calls WriteDump against a dbghelp library copied into the System32 folder of a temporary machine
 * root, then judges the result from outside: the file on disk, its streams as MinidumpFile reads
 * them, the library's journal and, where it is installed, lldb. A test installs the library first,
 * because WriteDump is expected to fail without one, and passes in a CDumpLibrarySlot that keeps
 * the library loaded until it is released. The remaining tests cover refusals, where the call must
 * return false and leave behind neither a new dump nor a changed file.
 */
#include "logex/DumpWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "interfaces/DbgHelp.h"
#include "logex/DumpChecks.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/MinidumpReader.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using kzdumptest::FindThread;
using kzdumptest::kMemory64ListStream;
using kzdumptest::kMemoryListStream;
using kzdumptest::ModuleOf;
using kzdumptest::WaitingThread;
using kztest::MinidumpFile;

constexpr std::uint16_t kArchitectureAmd64 = 9;
// The dump of a Linux process names the breakpoint by its signal.
constexpr std::uint32_t kSignalTrap = 5;
constexpr const char* kDumpName = "PellionMgrEnterprise_0305_10-20-30.dmp";

// A file that does not exist reads as an empty string: the stream fails to open and the iterator
// is at its end at once. The journal checks rely on this when the library was not called.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// gtest builds a new fixture, and so a new root_, for each test. The log folder is made in SetUp,
// before a test body asks for a dump in it.
class DumpWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(LogDir()); }

    fs::path LogDir() const { return root_ / "temp" / "logs"; }
    fs::path DumpPath() const { return LogDir() / kDumpName; }
    std::wstring DumpPathW() const { return platform::Utf8ToWide(DumpPath().string()); }
    // Worked out again on each call, so it follows SystemDir() when a test moves KZ_ROOT.
    fs::path InstalledLibrary() const {
        return fs::path(platform::WideToUtf8(platform::SystemDir())) / "dbghelp.dll";
    }
    // copy_file throws when the copy fails, so a bad setup ends the test here and cannot pass for
    // a refusal by WriteDump.
    void InstallLibrary(const char* built) const {
        fs::create_directories(InstalledLibrary().parent_path());
        fs::copy_file(built, InstalledLibrary(), fs::copy_options::overwrite_existing);
    }
    std::string Journal() const {
        return ReadText(fs::path(platform::WideToUtf8(platform::TempDir())) / "peers" /
                        "dbghelp.log");
    }

    kztest::TempMachineRoot root_;
};

// One row ties a dump type to what the file must then show: the stream that lists its memory,
// whether heap bytes can be found in it, and its exact permission bits.
struct DumpTypeCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t memoryStream;
    bool holdsHeap;
    // Under a umask of 0: a full-memory dump holds the process's secrets.
    unsigned mode;
    // gtest finds this by argument-dependent lookup and prints the row's name in failures, not its
    // raw bytes.
    friend void PrintTo(const DumpTypeCase& c, std::ostream* out) { *out << c.name; }
};

class DumpTypeTest : public DumpWriterTest, public ::testing::WithParamInterface<DumpTypeCase> {};

// Both types show the calling thread stopped at a breakpoint inside the writer, its stack, and
// the modules; only the full-memory dump holds the heap, and only its owner may read it.
TEST_P(DumpTypeTest, ShowsTheCallingThreadAtABreakpoint) {
    const DumpTypeCase& c = GetParam();
    InstallLibrary(KZ_DBGHELP_PEER);
    ::umask(0);
    // 8192 bytes are too many for the string's inline buffer, so the text lies on the heap. That
    // matters for the normal dump, which holds the stack and would otherwise contain the marker
    // too.
    const std::string marker(8192, '\x5A');
    // The writer runs in calls below this frame and the x86-64 stack grows downwards, so the rsp
    // it records must be smaller than this address.
    const auto frame = reinterpret_cast<std::uint64_t>(__builtin_frame_address(0));
    KZLOGEX::CDumpLibrarySlot slot;

    ASSERT_TRUE(KZLOGEX::WriteDump(DumpPathW(), c.type, slot));
    EXPECT_TRUE(slot.IsLoaded());
    // An exact comparison works only with the umask cleared: under 022, a file made with 0660
    // would show 0640.
    EXPECT_EQ(static_cast<unsigned>(fs::status(DumpPath()).permissions()), c.mode);

    auto dump = MinidumpFile::Read(DumpPath());
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Flags(), c.type);
    EXPECT_EQ(dump->ProcessorArchitecture(), kArchitectureAmd64);
    EXPECT_NE(dump->Find(c.memoryStream), nullptr);

    auto exception = dump->ExceptionRecord();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->code, kSignalTrap);
    EXPECT_EQ(exception->threadId, platform::CurrentThreadId());
    // Equality, not a bit test: a context that claimed further register groups would fail as well.
    EXPECT_EQ(dump->ContextFlags(exception->contextRva),
              kContextAmd64 | kContextControl | kContextInteger);
    EXPECT_EQ(dump->ContextRip(exception->contextRva), exception->address);
    // The writer's code is linked into this binary.
    const auto modules = dump->Modules();
    const auto* module = ModuleOf(modules, exception->address);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(fs::path(module->name), kztest::SelfExecutable());

    const auto threads = dump->Threads();
    const auto* caller = FindThread(threads, platform::CurrentThreadId());
    ASSERT_NE(caller, nullptr);
    // The thread list and the exception record must point at one and the same context, so a
    // debugger sees the same registers whichever it starts from.
    EXPECT_EQ(caller->contextRva, exception->contextRva);
    const std::uint64_t rsp = dump->ContextRsp(exception->contextRva);
    EXPECT_LT(rsp, frame);
    // The saved stack begins exactly at rsp and must reach up at least to this test's own frame,
    // or a backtrace would break off before the caller.
    EXPECT_EQ(caller->stackStart, rsp);
    EXPECT_TRUE(dump->RangeOf(rsp));
    EXPECT_TRUE(dump->RangeOf(frame));

    // MemoryAt gives no value when the dump lacks the range, which is the expected result for the
    // normal type. The bytes are compared only when there are some.
    const auto heap =
        dump->MemoryAt(reinterpret_cast<std::uintptr_t>(marker.data()), marker.size());
    EXPECT_EQ(heap.has_value(), c.holdsHeap);
    if (heap) {
        EXPECT_EQ(*heap, marker);
    }
    EXPECT_NE(
        Journal().find("MiniDumpWriteDump pid=" + std::to_string(platform::CurrentProcessId())),
        std::string::npos);

    // The slot still holds the library after WriteDump returns; only after Release may the module
    // be gone from the process.
    slot.Release();
    EXPECT_FALSE(platform::IsModuleLoaded(platform::Utf8ToWide(InstalledLibrary().string())));
}

// The row's name becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Types, DumpTypeTest,
                         ::testing::Values(DumpTypeCase{"Normal", kMiniDumpNormal,
                                                        kMemoryListStream, false, 0660},
                                           DumpTypeCase{"FullMemory", kMiniDumpWithFullMemory,
                                                        kMemory64ListStream, true, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* library;  // installed as System32/dbghelp.dll, or none
    std::uint32_t type;
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class DumpFailureTest : public DumpWriterTest, public ::testing::WithParamInterface<FailureCase> {};

// The rows stop the writer at different points: no library to load, a library without the export,
// and a library that is called but refuses the type. The outcome must be the same for all three.
TEST_P(DumpFailureTest, NoDumpAndTheEmptyFileIsDeleted) {
    const FailureCase& c = GetParam();
    if (c.library != nullptr)
        InstallLibrary(c.library);
    KZLOGEX::CDumpLibrarySlot slot;
    EXPECT_FALSE(KZLOGEX::WriteDump(DumpPathW(), c.type, slot));
    EXPECT_FALSE(fs::exists(DumpPath()));
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpFailureTest,
                         ::testing::Values(FailureCase{"NoLibrary", nullptr, kMiniDumpNormal},
                                           FailureCase{"NoExport", KZ_DBGHELP_NO_EXPORT_PEER,
                                                       kMiniDumpNormal},
                                           // The library refuses a type it does not write.
                                           FailureCase{"RefusedType", KZ_DBGHELP_PEER, 0x1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Points KZ_ROOT at a folder whose System32 path has exactly the given length.
class SystemDirOfLength {
  public:
    // The length must leave at least two characters beyond the base and the nine of the tail,
    // since need is unsigned and each folder takes a separator and a name. With a base of 60 and a
    // length of 300, need starts at 231: a name of 200 leaves 30, a name of 29 leaves 0, and 60 +
    // 201 + 30 + 9 = 300.
    SystemDirOfLength(const fs::path& base, std::size_t length) {
        const std::string tail = "/System32";
        fs::path root = base;
        // Each folder adds a separator and its name; names stay below the 255-byte limit.
        std::size_t need = length - tail.size() - base.string().size();
        while (need > 0) {
            std::size_t part = std::min<std::size_t>(need - 1, 200);
            // A rest of one would hold a separator but no name. With need at 202, a name of 200
            // would leave 1; cut to 199 it leaves 2, enough for one more folder with a one-letter
            // name.
            if (need - 1 - part == 1)
                --part;
            root /= std::string(part, 'd');
            need -= part + 1;
        }
        fs::create_directories(root);
        // Nothing puts the old value back when the object goes; the next length simply overwrites
        // it.
        kztest::SetEnv("KZ_ROOT", root.string());
    }
};

TEST_F(DumpWriterTest, SystemDirOf244CharactersOrMoreIsRefused) {
    const fs::path base = root_.path();
    // The last length that is accepted, the first that is refused, and one far beyond.
    for (std::size_t length : {243u, 244u, 300u}) {
        SCOPED_TRACE(length);
        SystemDirOfLength folder(base / std::to_string(length), length);
        ASSERT_EQ(platform::SystemDir().size(), length);
        // Installed for the refused lengths too, so that only the length can be the cause of a
        // failure.
        InstallLibrary(KZ_DBGHELP_PEER);
        // DumpPath stays under root_ while KZ_ROOT moves, so the dump from length 243 would still
        // be there, and an existing file alone makes WriteDump fail.
        fs::remove(DumpPath());
        KZLOGEX::CDumpLibrarySlot slot;
        const bool written = KZLOGEX::WriteDump(DumpPathW(), kMiniDumpNormal, slot);
        EXPECT_EQ(written, length < KZLOGEX::CDumpLibrarySlot::kMaxSystemDirLength);
        EXPECT_EQ(fs::exists(DumpPath()), written);
        EXPECT_EQ(slot.IsLoaded(), written);
        // An empty journal shows that the refusal comes before the library is called. Each length
        // needs its own journal for this, so TempDir has to move with KZ_ROOT as well.
        EXPECT_EQ(Journal().empty(), !written);
    }
}

// An existing file, or a link planted at the dump's name, is neither written through nor
// deleted.
TEST_F(DumpWriterTest, ExistingFileOrLinkIsLeftAlone) {
    InstallLibrary(KZ_DBGHELP_PEER);
    const fs::path target = root_ / "target";
    std::ofstream(target) << "keep";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        // Removes a link itself and not its target, and does nothing on the first turn, when the
        // name is still free.
        fs::remove(DumpPath());
        if (link)
            fs::create_symlink(target, DumpPath());
        else
            std::ofstream(DumpPath()) << "keep";
        KZLOGEX::CDumpLibrarySlot slot;
        EXPECT_FALSE(KZLOGEX::WriteDump(DumpPathW(), kMiniDumpNormal, slot));
        // For the link this reads through to the target, so it would come back empty if the link
        // had been deleted.
        EXPECT_EQ(ReadText(DumpPath()), "keep");
        EXPECT_EQ(ReadText(target), "keep");
    }
}

// Tries the PATH entries in order and takes the first hit. The loop runs while begin <= size so
// that an empty entry after a final colon counts too; an empty entry yields the bare name, which
// is looked up in the current folder.
std::optional<fs::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t begin = 0; begin <= dirs.size();) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos)
            end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return std::nullopt;
}

// The command goes through the shell, so quotes and redirections in it work. The exit status is
// dropped and a failed popen gives an empty string; callers must judge by the text.
std::string RunAndCapture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Pads to 16 digits as lldb prints 64-bit registers: 0x7ffd becomes 0x0000000000007ffd.
std::string Hex16(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The external check: Debian's lldb loads the dump as a core, lists its threads and modules,
// and reads the calling thread's registers from it.
TEST_F(DumpWriterTest, LldbOpensTheDumpAsACore) {
    auto lldb = FindProgram("lldb-14");
    if (!lldb)
        GTEST_SKIP() << "lldb-14 is not installed (./dev installs it); the dump is not checked "
                        "with an outside tool";
    InstallLibrary(KZ_DBGHELP_PEER);
    // Started before the dump is written, so that the thread list must show a second thread
    // besides the caller.
    WaitingThread other;
    KZLOGEX::CDumpLibrarySlot slot;
    ASSERT_TRUE(KZLOGEX::WriteDump(DumpPathW(), kMiniDumpNormal, slot));
    auto dump = MinidumpFile::Read(DumpPath());
    ASSERT_TRUE(dump);
    auto exception = dump->ExceptionRecord();
    ASSERT_TRUE(exception);
    // The expected register values come from MinidumpFile, so the two readers have to agree on the
    // same file.
    const std::uint64_t rsp = dump->ContextRsp(exception->contextRva);
    const std::uint64_t rip = dump->ContextRip(exception->contextRva);
    EXPECT_TRUE(dump->RangeOf(rsp));

    // timeout: a reader that hangs on the file fails the test instead of stalling it.
    const std::string output = RunAndCapture(
        "timeout 120 " + lldb->string() + " -x --batch --core '" + DumpPath().string() +
        "' -o 'thread list' -o 'register read rsp rip' -o 'image list' -o 'bt' </dev/null 2>&1");
    SCOPED_TRACE(output);
    EXPECT_NE(output.find("tid = " + std::to_string(platform::CurrentThreadId())),
              std::string::npos);
    EXPECT_NE(output.find("tid = " + std::to_string(other.Id())), std::string::npos);
    EXPECT_NE(output.find("rsp = " + Hex16(rsp)), std::string::npos);
    EXPECT_NE(output.find("rip = " + Hex16(rip)), std::string::npos);
    EXPECT_NE(output.find(kztest::SelfExecutable().string()), std::string::npos);
    EXPECT_NE(output.find("dbghelp.dll"), std::string::npos);
    // With the modules' build ids and the stack, the debugger walks back into the caller.
    EXPECT_NE(output.find("stop reason = signal SIGTRAP"), std::string::npos);
    // Both names come from the backtrace: the writer's frame and, further up, this test's body.
    EXPECT_NE(output.find("KZLOGEX::WriteDump"), std::string::npos);
    EXPECT_NE(output.find("LldbOpensTheDumpAsACore"), std::string::npos);
}

}  // namespace
