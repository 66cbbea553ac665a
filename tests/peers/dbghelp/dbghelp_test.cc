/*
 * Tests a minidump writer at two levels. The parsers that turn the kernel's per-thread syscall
 * text and memory map text into structures are called directly with fixed strings. The complete
 * writer is loaded as a library and called through its MiniDumpWriteDump export, on the test
 * process itself. Those tests write to one file under a temporary root, read it back with
 * MinidumpFile and compare it with facts the process knows about itself, such as stack addresses,
 * thread ids and build ids. Refusals are checked through the return value, the untouched output
 * file and the last line of the library's journal.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ProcessImage.h"
#include "interfaces/DbgHelp.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/MinidumpReader.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using kztest::MinidumpFile;

constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kCvElfBuildId = 0x4C457042;  // "BpEL"
constexpr std::size_t kMarkerBytes = 0x10000;

// The stack and instruction pointers are the last two fields, whatever comes before them: the line
// starting with 202 has nine fields, the one starting with -1 only three. A running thread or
// empty text gives neither value. In "7 0xzz 0x1" the stack pointer is malformed, and the readable
// 0x1 must be dropped too, so that no half state is reported.
TEST(ProcessImageTest, ThreadSyscallTextGivesStackAndInstructionPointers) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> sp, pc;
    } cases[] = {
        {"running\n", {}, {}},
        {"202 0x7f0a 0x80 0x0 0x0 0x0 0x0 0x7ffd1230 0x7f5512ab\n", 0x7ffd1230, 0x7f5512ab},
        {"-1 0x7ffd0010 0x401000\n", 0x7ffd0010, 0x401000},
        {"", {}, {}},
        {"7 0xzz 0x1\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dbghelp::ThreadState state = dbghelp::ParseThreadSyscall(42, c.text);
        EXPECT_EQ(state.threadId, 42u);
        EXPECT_EQ(state.stackPointer, c.sp);
        EXPECT_EQ(state.instructionPointer, c.pc);
    }
}

// A header line opens a mapping, and a later VmFlags line belongs to the mapping before it. Size
// lines and text that matches no header are skipped, so these eight lines give four mappings. The
// last line has no line break and must still count.
TEST(ProcessImageTest, MappingsFromMapsAndSmapsText) {
    const char* text =
        "55d0c0000000-55d0c0002000 r--p 00000000 08:01 1234   /opt/app/bin/my app\n"
        "Size:                  8 kB\n"
        "VmFlags: rd mr mw me dw\n"
        "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
        "VmFlags: rd wr mr mw me dd ac\n"
        "not a mapping line\n"
        "7f0000200000-7f0000201000 rw-s 00001000 00:05 77     /dev/shm/x (deleted)\n"
        "7ffff7ff0000-7ffff7ff1000 ---p 00000000 00:00 0      [vvar]";
    auto m = dbghelp::ParseMappings(text);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].start, 0x55d0c0000000u);
    EXPECT_EQ(m[0].end, 0x55d0c0002000u);
    EXPECT_TRUE(m[0].readable);
    EXPECT_FALSE(m[0].shared);
    // The path runs to the end of the line, so a space within it must not cut it short.
    EXPECT_EQ(m[0].path, "/opt/app/bin/my app");
    EXPECT_FALSE(m[0].dontDump);
    EXPECT_TRUE(m[1].path.empty());
    // The "dd" flag marks a region excluded from dumps. The first mapping carries the similar
    // "dw", which must not be taken for it.
    EXPECT_TRUE(m[1].dontDump);
    EXPECT_TRUE(m[2].shared);
    EXPECT_EQ(m[2].offset, 0x1000u);
    EXPECT_EQ(m[2].path, "/dev/shm/x (deleted)");
    EXPECT_FALSE(m[3].readable);
    EXPECT_EQ(m[3].path, "[vvar]");
}

// The build id of an ELF file on disk, from its GNU note in the first pages.
std::string BuildIdOnDisk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The string starts out zero-filled, so a file shorter than 0x4000 bytes simply leaves zeros
    // at the end, where the note can't match.
    std::string head(0x4000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // The length of 16 is given because the text holds zero bytes that would otherwise end it at
    // once. It is a note header in little-endian order: name size 4, content size 0x14 (20), type
    // 3, then the name "GNU" with its zero. The 20 bytes that follow are the build id.
    const std::string note("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
    std::size_t at = head.find(note);
    return at == std::string::npos ? std::string() : head.substr(at + note.size(), 20);
}

// Loads the library anew for each test and keeps its export in writeDump_. The tests share the
// output path and the journal reader, so a test that writes several dumps sees only the latest
// one.
class DumpLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        library_ = platform::LoadModule(platform::Utf8ToWide(KZ_DBGHELP_PEER));
        ASSERT_NE(library_, nullptr);
        writeDump_ = reinterpret_cast<PFN_MiniDumpWriteDump>(
            platform::GetModuleExport(library_, kMiniDumpWriteDumpExport));
        ASSERT_NE(writeDump_, nullptr);
    }
    void TearDown() override { platform::UnloadModule(library_); }

    fs::path DumpPath() const { return root_ / "out.dmp"; }

    // Calls the export on a new file at DumpPath().
    std::int32_t Write(std::uint32_t type, const DumpExceptionInformation* exception,
                       std::uint32_t processId = platform::CurrentProcessId(),
                       std::intptr_t process = platform::CurrentProcessHandle(),
                       const void* userStreams = nullptr) {
        // Creating the file anew empties what an earlier call left, which lets a size of 0 after a
        // refusal prove that this call wrote nothing. The file object goes out of scope on return,
        // before a test reads the dump.
        platform::File file = platform::File::Open(
            platform::Utf8ToWide(DumpPath().string()), platform::FileAccess::kWrite,
            platform::kShareRead, platform::FileDisposition::kCreateAlways);
        return writeDump_(process, processId, file.NativeHandle(), type, exception, userStreams,
                          nullptr);
    }

    // Reads the journal from the start on each call and keeps the last line, so it must be called
    // right after the dump it is to describe. A journal that can't be opened gives an empty
    // string.
    std::string LastJournalLine() const {
        std::ifstream in(fs::path(platform::WideToUtf8(platform::TempDir())) / "peers" /
                         "dbghelp.log");
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }

    kztest::TempMachineRoot root_;
    platform::ModuleHandle library_ = nullptr;
    PFN_MiniDumpWriteDump writeDump_ = nullptr;
};

TEST_F(DumpLibraryTest, RefusesWhatItCannotWriteAndWritesNothing) {
    // Mapping a page and unmapping it again yields an address that is not null but can no longer
    // be read, which a mere null check in the library would let through.
    void* gone = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, 4096);
    DumpExceptionInformation dangling = {platform::CurrentThreadId(),
                                         static_cast<DumpExceptionPointers*>(gone), 1};
    const int stream = 0;
    struct Case {
        const char* name;
        std::uint32_t type;
        const DumpExceptionInformation* exception;
        std::uint32_t processId;
        std::intptr_t process;
        const void* userStreams;
        const char* reason;
    } cases[] = {
        {"other process id", kMiniDumpNormal, nullptr, platform::CurrentProcessId() + 1,
         platform::CurrentProcessHandle(), nullptr, "only the calling process"},
        {"other process handle", kMiniDumpNormal, nullptr, platform::CurrentProcessId(), 12,
         nullptr, "only the calling process"},
        {"data segments", 0x1, nullptr, platform::CurrentProcessId(),
         platform::CurrentProcessHandle(), nullptr, "unsupported dump type 0x1"},
        {"user streams", kMiniDumpNormal, nullptr, platform::CurrentProcessId(),
         platform::CurrentProcessHandle(), &stream, "user streams"},
        {"dangling exception pointers", kMiniDumpNormal, &dangling, platform::CurrentProcessId(),
         platform::CurrentProcessHandle(), nullptr, "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Write(c.type, c.exception, c.processId, c.process, c.userStreams), 0);
        // Write has already created the file, so it exists even after a refusal and must be empty.
        EXPECT_EQ(fs::file_size(DumpPath()), 0u);
        EXPECT_TRUE(LastJournalLine().starts_with("MiniDumpWriteDump refused: "))
            << LastJournalLine();
        EXPECT_NE(LastJournalLine().find(c.reason), std::string::npos) << LastJournalLine();
    }
    // Calls the export directly, since Write would supply a valid handle of its own.
    EXPECT_EQ(writeDump_(platform::CurrentProcessHandle(), platform::CurrentProcessId(), -1,
                         kMiniDumpNormal, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(LastJournalLine(), "MiniDumpWriteDump refused: not a file handle");
}

// A thread parked on a condition variable, which knows one address inside its stack.
class ParkedThread {
  public:
    // Returns only once the thread has stored its id and frame address. The thread holds the mutex
    // from before those writes until its wait releases it, so seeing a non-zero id under the lock
    // means that both values are set.
    ParkedThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              id_ = platform::CurrentThreadId();
              // The stack grows downwards, so the calls made for the wait lie below this address.
              // A dump of the stack from its stack pointer upwards must therefore contain it.
              frame_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
              changed_.notify_all();
              changed_.wait(lock, [this] { return stop_; });
          }) {
        std::unique_lock lock(mutex_);
        // Testing the id rather than relying on the notification covers a thread that has
        // signalled before this wait begins.
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~ParkedThread() {
        {
            // The flag is set under the mutex so that the thread can't miss it between its test
            // and going to sleep. The lock must be released before the join, because the thread
            // needs it to leave its wait.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::uint32_t id_ = 0;
    std::uintptr_t frame_ = 0;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    // Declared last because members are initialised in order of declaration: the thread starts at
    // once and uses the mutex, the condition variable and the flag.
    std::thread thread_;
};

// Without exception information the caller of the export is the first thread; a waiting thread
// comes with its stack; the modules carry their build ids.
TEST_F(DumpLibraryTest, ListsTheCallerWaitingThreadsAndModules) {
    ParkedThread parked;
    // An address in the test's own frame. The export runs in deeper calls, so the stack pointer it
    // records must be lower, while the saved stack must reach up to here.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Give the parked thread time to enter its wait (until then it may show as running).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Write(kMiniDumpNormal, nullptr), 1);
    EXPECT_TRUE(LastJournalLine().starts_with(
        "MiniDumpWriteDump pid=" + std::to_string(platform::CurrentProcessId()) +
        " type=0x0 thread=" + std::to_string(platform::CurrentThreadId()) + " threads="))
        << LastJournalLine();

    auto dump = MinidumpFile::Read(DumpPath());
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Find(kExceptionStream), nullptr);
    const auto threads = dump->Threads();
    ASSERT_GE(threads.size(), 2u);
    EXPECT_EQ(threads[0].threadId, platform::CurrentThreadId());
    EXPECT_EQ(dump->ContextFlags(threads[0].contextRva), kContextAmd64 | kContextControl);
    EXPECT_LT(dump->ContextRsp(threads[0].contextRva), frame);
    EXPECT_TRUE(dump->RangeOf(frame));

    const MinidumpFile::Thread* other = nullptr;
    for (const auto& t : threads) {
        if (t.threadId == parked.id_)
            other = &t;
    }
    ASSERT_NE(other, nullptr);
    const std::uint64_t rsp = dump->ContextRsp(other->contextRva);
    // The saved stack must begin exactly at the recorded stack pointer and extend past the known
    // frame address, so a debugger can walk it from the innermost call outwards.
    EXPECT_EQ(other->stackStart, rsp);
    EXPECT_LE(rsp, parked.frame_);
    EXPECT_GT(other->stackStart + other->stackSize, parked.frame_);
    EXPECT_NE(dump->ContextRip(other->contextRva), 0u);
    EXPECT_TRUE(dump->RangeOf(parked.frame_));

    const auto modules = dump->Modules();
    const MinidumpFile::Module* self = nullptr;
    const MinidumpFile::Module* peer = nullptr;
    for (const auto& m : modules) {
        if (fs::path(m.name) == kztest::SelfExecutable())
            self = &m;
        if (fs::path(m.name) == fs::path(KZ_DBGHELP_PEER))
            peer = &m;
    }
    ASSERT_NE(self, nullptr);
    ASSERT_NE(peer, nullptr);
    // The address of a function in this executable must fall inside the range listed for it.
    // Testing for the base first keeps the unsigned subtraction from wrapping.
    const auto here = reinterpret_cast<std::uintptr_t>(&BuildIdOnDisk);
    EXPECT_TRUE(here >= self->base && here - self->base < self->size);
    std::uint32_t signature = 0;
    // The record is a four-byte signature followed by the raw build id. The size check protects
    // the copy below and the later substr(4).
    ASSERT_GE(self->cvRecord.size(), 4u);
    std::memcpy(&signature, self->cvRecord.data(), 4);
    EXPECT_EQ(signature, kCvElfBuildId);
    EXPECT_EQ(self->cvRecord.substr(4), BuildIdOnDisk(kztest::SelfExecutable()));
    EXPECT_EQ(peer->cvRecord.substr(4), BuildIdOnDisk(KZ_DBGHELP_PEER));
}

// A full-memory dump holds private memory, but neither what the process excluded from dumps
// nor shared memory.
TEST_F(DumpLibraryTest, FullMemoryLeavesOutExcludedAndSharedRegions) {
    auto map = [](int flags) {
        void* p = mmap(nullptr, kMarkerBytes, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        // Writing the pattern touches every page, so the kept region has known contents to compare
        // over its full 0x10000 bytes.
        std::memset(p, 0xA5, kMarkerBytes);
        return static_cast<char*>(p);
    };
    char* kept = map(MAP_PRIVATE);
    char* excluded = map(MAP_PRIVATE);
    char* shared = map(MAP_SHARED);
    // The kernel reports this advice as the "dd" flag in the smaps text, the same flag that the
    // mappings test feeds to the parser.
    ASSERT_EQ(madvise(excluded, kMarkerBytes, MADV_DONTDUMP), 0);

    ASSERT_EQ(Write(kMiniDumpWithFullMemory, nullptr), 1);
    auto dump = MinidumpFile::Read(DumpPath());
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->MemoryAt(reinterpret_cast<std::uintptr_t>(kept), kMarkerBytes),
              std::string(kMarkerBytes, '\xA5'));
    EXPECT_FALSE(dump->RangeOf(reinterpret_cast<std::uintptr_t>(excluded)));
    EXPECT_FALSE(dump->RangeOf(reinterpret_cast<std::uintptr_t>(shared)));
    for (char* p : {kept, excluded, shared})
        munmap(p, kMarkerBytes);
}

}  // namespace
