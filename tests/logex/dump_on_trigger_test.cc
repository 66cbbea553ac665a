/*
 * Checks the path from a trigger to a written and announced dump. Each case installs a dump
 * library or none, sets the dump type in the control block and calls DumpOnTrigger with that block
 * and the log session. The result is then read back from both ends: the files in the log directory
 * and the messages of the session, where the announced key must lead to the file on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "interfaces/DbgHelp.h"
#include "logex/DumpWriter.h"
#include "logex/KzLogCtrl.h"
#include "logex/KzLogFileManager.h"
#include "logex/ShareLogFile.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/MinidumpReader.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kLogger = L"Global\\DumpTrigger{0A1B}";
constexpr std::uint32_t kStatementKey = 0x1234ABCD;
constexpr std::uint32_t kParameter = 77;

struct TriggerCase {
    const char* name;
    std::uint32_t dumpType;                     // the control block's DumpType
    const char* library;                        // installed as System32/dbghelp.dll, or none
    std::optional<std::uint32_t> writtenFlags;  // the dump's type value, or no dump at all
    // GoogleTest finds this friend through the argument's type and prints the case name instead of
    // raw bytes.
    friend void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }
};

class DumpOnTriggerTest : public ::testing::TestWithParam<TriggerCase> {
  protected:
    void SetUp() override {
        // The log directory is a folder of the machine's temporary folder.
        fs::create_directories(fs::path(platform::WideToUtf8(platform::TempDir())));
        // Has to come before the test body, since SetDumpType has no effect without a block.
        ctrl_.Init(kLogger, platform::Utf8ToWide(root_.path().string()));
        session_.Init(kLogger);
        ASSERT_TRUE(session_.TryCreate());
        ASSERT_TRUE(KZLOGEX::CKzLogFileManager::Instance()->Init(kLogger));
    }

    // Lists whatever lies in the directory, not just .dmp files, so that a leftover under another
    // name is found too.
    std::vector<fs::path> Dumps() const {
        std::vector<fs::path> found;
        const fs::path dir(
            platform::WideToUtf8(KZLOGEX::CKzLogFileManager::Instance()->LogDirectory()));
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path());
        return found;
    }

    // Declared first, so the machine root exists before the two members below and is destroyed
    // after them.
    kztest::TempMachineRoot root_;
    KZLOGEX::CKzLogCtrl ctrl_;
    KZLOGEX::CShareLogFile session_;
};

// A dump is written only for DumpType 1 or 2 and a loadable library, and exactly then one
// announcement names its file; nothing is left behind otherwise.
TEST_P(DumpOnTriggerTest, WritesAndAnnouncesTheDumpThatTheControlBlockAsksFor) {
    const TriggerCase& c = GetParam();
    if (c.library != nullptr) {
        const fs::path system(platform::WideToUtf8(platform::SystemDir()));
        fs::create_directories(system);
        fs::copy_file(c.library, system / "dbghelp.dll");
    }
    ctrl_.SetDumpType(c.dumpType);

    const bool posted = KZLOGEX::DumpOnTrigger(ctrl_, session_, kStatementKey, kParameter);

    EXPECT_EQ(posted, c.writtenFlags.has_value());
    const std::vector<fs::path> dumps = Dumps();
    // The same index goes into both GetMessage calls, so false from the last one shows that no
    // second message follows.
    std::uint32_t index = 0;
    KZLOGEX::LogQueueMessage message{};
    if (!c.writtenFlags) {
        EXPECT_TRUE(dumps.empty());
        EXPECT_FALSE(session_.GetMessage(index, message));
        return;
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].extension(), ".dmp");
    EXPECT_EQ(dumps[0].filename().string().rfind("PellionMgrEnterprise_", 0), 0u);
    auto dump = kztest::MinidumpFile::Read(dumps[0]);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Flags(), *c.writtenFlags);

    ASSERT_TRUE(session_.GetMessage(index, message));
    EXPECT_EQ(message.id, KZLOGEX::LogMsg_DumpFile);
    EXPECT_EQ(message.p2, kStatementKey);
    EXPECT_EQ(message.p3, kParameter);
    // The message carries a key, not a path; the file manager must rebuild from it the name of the
    // one file on disk.
    const auto path =
        KZLOGEX::CKzLogFileManager::Instance()->PathForKey(message.p1, KZLOGEX::kDumpFileExtension);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(platform::WideToUtf8(*path)), dumps[0]);
    EXPECT_FALSE(session_.GetMessage(index, message));
}

// 0 and 3 are the neighbours of the two types that write. NoLibrary asks for type 1, which
// otherwise works, so the missing library alone makes it fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpOnTriggerTest,
    ::testing::Values(TriggerCase{"TypeZero", 0, KZ_DBGHELP_PEER, std::nullopt},
                      TriggerCase{"Normal", 1, KZ_DBGHELP_PEER, kMiniDumpNormal},
                      TriggerCase{"FullMemory", 2, KZ_DBGHELP_PEER, kMiniDumpWithFullMemory},
                      TriggerCase{"TypeThree", 3, KZ_DBGHELP_PEER, std::nullopt},
                      TriggerCase{"NoLibrary", 1, nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
