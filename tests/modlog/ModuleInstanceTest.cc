// The module's own log instance, seen from a host that loads a module containing it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "LogFileReader.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "support/TempMachineRoot.h"
#include "support/ThreadCount.h"

namespace {

namespace fs = std::filesystem;
using kztest::ParsedRecord;

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for a negative char,
    // which a non-ASCII byte can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class ProbeModule {
  public:
    // The log file is named after the module's file name, so the probe at KZ_MODLOG_PROBE is
    // copied under the name each case wants instead of being loaded from where it was built.
    ProbeModule(const kztest::TempMachineRoot& root, const std::string& fileName)
        : path_(root / "modules" / fileName) {
        fs::create_directories(path_.parent_path());
        fs::copy_file(KZ_MODLOG_PROBE, path_, fs::copy_options::overwrite_existing);
    }
    // Unloads even when an ASSERT leaves the test early. Declared after the machine root in each
    // test, the probe goes first, while the root's folder still exists.
    ~ProbeModule() { Unload(); }

    // Loading is enough to construct the module's log, which writes its first record. Call it only
    // while nothing is loaded, since it overwrites the handle.
    bool Load() {
        handle_ = platform::LoadModule(path_.wstring());
        return handle_ != nullptr;
    }
    // Clearing the handle makes a second call harmless, so tests can unload by hand and still
    // leave the destructor to run.
    void Unload() {
        if (handle_ != nullptr)
            platform::UnloadModule(handle_);
        handle_ = nullptr;
    }
    // Asks by path and not by handle, so it still answers after Unload has cleared the handle.
    bool IsLoaded() const { return platform::IsModuleLoaded(path_.wstring()); }

    void Write(const char* message) {
        // The pointer type has to match the exported ProbeWrite exactly, as nothing checks the
        // cast.
        auto write = reinterpret_cast<void (*)(const char*)>(
            platform::GetModuleExport(handle_, "ProbeWrite"));
        ASSERT_NE(write, nullptr);
        write(message);
    }
    void WriteW(const wchar_t* message) {
        auto write = reinterpret_cast<void (*)(const wchar_t*)>(
            platform::GetModuleExport(handle_, "ProbeWriteW"));
        ASSERT_NE(write, nullptr);
        write(message);
    }

  private:
    fs::path path_;
    platform::ModuleHandle handle_ = nullptr;
};

std::vector<std::string> LogFiles(const kztest::TempMachineRoot& root) {
    std::vector<std::string> names;
    // Throws when the folder is missing. The order of entries is unspecified, so comparing with a
    // list is reliable for a single name only.
    for (const auto& entry : fs::directory_iterator(root / "ProgramData/Vantrel/Kmrs/LOG")) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct NameCase {
    const char* moduleFileName;
    bool namesTheModule;  // false when the lower-cased name contains ".exe"
};

void PrintTo(const NameCase& nameCase, std::ostream* out) {
    *out << nameCase.moduleFileName;
}

class ModuleLogFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleLogFileName, JoinsHostAndModuleNames) {
    kztest::TempMachineRoot root;
    ProbeModule probe(root, GetParam().moduleFileName);
    ASSERT_TRUE(probe.Load());
    probe.Write("from the module");
    // Unloading destroys the module's log, so the file is complete before it is read.
    probe.Unload();

    const std::string host = kztest::SelfExecutable().filename().string();
    std::string expected = host;
    // With a host named "host", "KzSPA.dll" gives "host-kzspa.dll.log" and "Probe.EXE" gives just
    // "host.log".
    if (GetParam().namesTheModule)
        expected.append("-").append(Lower(GetParam().moduleFileName));
    expected.append(".log");
    ASSERT_EQ(LogFiles(root), std::vector<std::string>{expected});
    const std::vector<ParsedRecord> records =
        kztest::ReadRecords(root / "ProgramData/Vantrel/Kmrs/LOG" / expected);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].function, "MyLog::MyLog");
    EXPECT_EQ(records[0].level, "TRACE");
    EXPECT_EQ(records[0].message, u"Ready for record.");
    EXPECT_EQ(records[1].function, "Probe::Write");
    EXPECT_EQ(records[1].level, "DEBUG");
    EXPECT_EQ(records[1].message, u"from the module");
}

INSTANTIATE_TEST_SUITE_P(Names, ModuleLogFileName,
                         ::testing::Values(NameCase{"Probe.EXE", false},
                                           NameCase{"tool.Exe.so", false},
                                           NameCase{"setup.exe.dll", false},
                                           NameCase{"plain.dll", true}, NameCase{"KzSPA.dll", true},
                                           NameCase{"exeloader.dll", true}),
                         // Named after the file name, not the case's bytes: those hold an
                         // address, which differs from run to run where images are relocated.
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             std::string name = info.param.moduleFileName;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

#if !defined(_WIN32)
// Unloading right after records that woke the flusher: a flusher outliving the module would run
// unmapped code or be left behind. A reload builds a new instance that continues the same file.
// (Windows keeps such a module loaded: the case below.)
TEST(ModuleLogLifetime, UnloadStopsTheFlusherAndReloadContinuesTheFile) {
    kztest::TempMachineRoot root;
    ProbeModule probe(root, "KzSPA.dll");
    constexpr int kRecords = 200;
    ASSERT_TRUE(probe.Load());
    for (int i = 0; i < kRecords; ++i)
        probe.WriteW(L"flushed in the background");
    // Counted while loaded: a sanitizer may start a thread of its own with the first thread.
    const std::ptrdiff_t threadsWithFlusher = kztest::ThreadCount();
    probe.Unload();
    ASSERT_FALSE(probe.IsLoaded());
    // The flusher is joined before the module goes away; its task entry may linger a moment.
    for (int i = 0; i < 1000 && kztest::ThreadCount() != threadsWithFlusher - 1; ++i)
        platform::SleepMs(10);
    EXPECT_EQ(kztest::ThreadCount(), threadsWithFlusher - 1);
    ASSERT_TRUE(probe.Load());
    probe.Unload();

    const std::string host = kztest::SelfExecutable().filename().string();
    const std::vector<ParsedRecord> records =
        kztest::ReadRecords(root / "ProgramData/Vantrel/Kmrs/LOG" / (host + "-kzspa.dll.log"));
    ASSERT_EQ(records.size(), kRecords + 2u);
    EXPECT_EQ(records.front().message, u"Ready for record.");
    for (int i = 1; i <= kRecords; ++i)
        EXPECT_EQ(records[i].message, u"flushed in the background");
    EXPECT_EQ(records.back().message, u"Ready for record.");
}
#else
// A flusher cannot end while FreeLibrary's process detach holds the loader's lock, so an unload
// that ran the destructors would hang: a module whose log runs stays loaded, and a reload takes
// the same instance, which goes on writing.
TEST(ModuleLogLifetime, UnloadLeavesAModuleWithARunningLogLoaded) {
    kztest::TempMachineRoot root;
    ProbeModule probe(root, "KzSPA.dll");
    ASSERT_TRUE(probe.Load());
    probe.WriteW(L"before the unload");
    probe.Unload();
    EXPECT_TRUE(probe.IsLoaded());
    ASSERT_TRUE(probe.Load());
    probe.WriteW(L"after the reload");
    probe.Unload();

    const std::string host = kztest::SelfExecutable().filename().string();
    const std::vector<ParsedRecord> records =
        kztest::ReadRecords(root / "ProgramData/Vantrel/Kmrs/LOG" / (host + "-kzspa.dll.log"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, u"Ready for record.");
    EXPECT_EQ(records[1].message, u"before the unload");
    EXPECT_EQ(records[2].message, u"after the reload");
}
#endif

}  // namespace
