// The dump writer on Windows: the system's own dump library writes the dump, also under a test's
// machine root, which places no library of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "interfaces/DbgHelp.h"
#include "logex/DumpChecks.h"
#include "logex/DumpWriter.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/MinidumpReader.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kArchitectureX86 = 0;
// Offsets in the 32-bit x86 context.
constexpr std::uint32_t kContextEip = 0xB8;
constexpr std::uint32_t kContextEsp = 0xC4;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts either separator. Without one, find_last_of gives npos and adding 1 wraps to 0, so the
// whole text is kept; "C:\Windows\KERNEL32.DLL" becomes "kernel32.dll".
std::string FileNameOf(const std::string& path) {
    return Lower(path.substr(path.find_last_of("\\/") + 1));
}

// One dump type to request, with the memory stream its dump must contain. Googletest finds PrintTo
// by argument lookup and shows the name instead of the raw bytes.
struct DumpTypeCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t memoryStream;
    friend void PrintTo(const DumpTypeCase& c, std::ostream* out) { *out << c.name; }
};

class SystemDumpTest : public ::testing::TestWithParam<DumpTypeCase> {
  protected:
    void SetUp() override { fs::create_directories(DumpPath().parent_path()); }
    fs::path DumpPath() const { return root_ / "temp" / "logs" / "system.dmp"; }

    kztest::TempMachineRoot root_;
};

// The root's System32 holds no dbghelp.dll: the one loaded is the system folder's, and the dump
// shows the calling thread at a breakpoint inside the writer, the other thread, and the modules.
TEST_P(SystemDumpTest, TheSystemsLibraryDumpsTheCallingThreadAndTheModules) {
    const DumpTypeCase& c = GetParam();
    // The precondition of the path check below: with no copy in SystemDir(), a match with
    // SystemLibraryDir() is not owed to a library found there.
    ASSERT_FALSE(fs::exists(fs::path(platform::WideToUtf8(platform::SystemDir())) / "dbghelp.dll"));
    kzdumptest::WaitingThread other;
    KZLOGEX::CDumpLibrarySlot slot;

    ASSERT_TRUE(KZLOGEX::WriteDump(platform::Utf8ToWide(DumpPath().string()), c.type, slot));
    ASSERT_TRUE(slot.IsLoaded());
    // The path comes from the address of the export, so it names the module that really supplied
    // the function. It is taken before Release(), while the slot still holds the library.
    const std::wstring library =
        platform::ModulePathOf(platform::GetModuleExport(slot.Load(), kMiniDumpWriteDumpExport));
    slot.Release();
    EXPECT_EQ(Lower(platform::WideToUtf8(library)),
              Lower(platform::WideToUtf8(platform::SystemLibraryDir()) + "\\dbghelp.dll"));

    auto dump = kztest::MinidumpFile::Read(DumpPath());
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Flags(), c.type);
    EXPECT_EQ(dump->ProcessorArchitecture(), kArchitectureX86);
    EXPECT_NE(dump->Find(c.memoryStream), nullptr);

    auto exception = dump->ExceptionRecord();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->code, kExceptionBreakpoint);
    EXPECT_EQ(exception->threadId, platform::CurrentThreadId());
    EXPECT_EQ(dump->U32(exception->contextRva), kContextX86 | kContextControl);
    // The context and the exception record must describe the same stop, so the saved instruction
    // pointer equals the exception address.
    EXPECT_EQ(dump->U32(exception->contextRva + kContextEip), exception->address);

    // The writer's code is linked into this executable.
    const auto modules = dump->Modules();
    const auto* module = kzdumptest::ModuleOf(modules, exception->address);
    ASSERT_NE(module, nullptr);
    // Both lookups return pointers into the same list, so equality means the same entry: the
    // breakpoint address and WriteDump lie in one module.
    EXPECT_EQ(module,
              kzdumptest::ModuleOf(modules, reinterpret_cast<std::uintptr_t>(&KZLOGEX::WriteDump)));
    EXPECT_EQ(FileNameOf(module->name), Lower(kztest::SelfExecutable().filename().string()));
    bool kernel = false;
    bool dbghelp = false;
    for (const auto& m : modules) {
        kernel = kernel || FileNameOf(m.name) == "kernel32.dll";
        dbghelp = dbghelp || FileNameOf(m.name) == "dbghelp.dll";
    }
    EXPECT_TRUE(kernel);
    EXPECT_TRUE(dbghelp);

    const auto threads = dump->Threads();
    ASSERT_NE(kzdumptest::FindThread(threads, platform::CurrentThreadId()), nullptr);
    // The stack pointer must fall in a memory range of the dump; without that the calling thread's
    // stack could not be walked.
    const std::uint32_t esp = dump->U32(exception->contextRva + kContextEsp);
    EXPECT_TRUE(dump->RangeOf(esp));
    EXPECT_NE(kzdumptest::FindThread(threads, other.Id()), nullptr);
}

// Each type is paired with the stream that holds its memory: the memory list for Normal, the
// 64-bit list for FullMemory. The names become part of the test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Types, SystemDumpTest,
                         ::testing::Values(DumpTypeCase{"Normal", kMiniDumpNormal,
                                                        kzdumptest::kMemoryListStream},
                                           DumpTypeCase{"FullMemory", kMiniDumpWithFullMemory,
                                                        kzdumptest::kMemory64ListStream}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
