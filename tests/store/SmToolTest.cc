// The crypto tool binding: loading the library from the install folder, its failures, and the
// two-call protocol with the output cut at its first zero byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "modlog/VtLog.h"
#include "platform/module.h"
#include "platform/text.h"
#include "plugin/PluginTestSupport.h"
#include "store/SmTool.h"
#include "support/ChildProcess.h"
#include "support/Process.h"

namespace {

using kztest::HasLine;
using kztest::LinesOf;

// Init's log lines are looked up under this function name.
constexpr const char* kFunction = "CSmTool::Init";

class SmToolTest : public kztest::InstallFolderTest {
  protected:
    // The tests build log messages from this string and compare them exactly, so it has to match
    // the path as Init writes it.
    std::string ToolPath() const { return (installDir() / "plugins/VtQivutils.dll").string(); }
    std::vector<kztest::LogLine> Log() const {
        return kztest::ReadModuleLog(MyLog::BuildLogPath());
    }
};

// Nothing is installed here, so loading fails with code 2, file not found, and that must give
// exactly one log line.
TEST_F(SmToolTest, WithoutTheLibraryInitFailsWithOneLineAndTheToolStaysUnready) {
    CSmTool tool;
    EXPECT_FALSE(tool.Init());
    auto lines = LinesOf(Log(), kFunction);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, "LoaLibrary  " + ToolPath() + " error,errorCode : 2");
    EXPECT_TRUE(std::filesystem::is_directory(installDir() / "plugins"));

    // A preset value shows that a refused call leaves the caller's string alone; an empty one
    // could not tell that from clearing it.
    std::string output = "unchanged";
    EXPECT_FALSE(tool.Encrypt("value", output));
    EXPECT_FALSE(tool.Decrypt("value", output));
    EXPECT_EQ(output, "unchanged");
}

// One way for a library to load and still be useless. The errors field holds the complete list of
// ERROR messages expected from Init, and an empty list means it must fail without any. A null
// instanceSetting leaves the environment as it is.
struct UnusableLibrary {
    const char* name;
    const char* builtFile;
    const char* instanceSetting;
    std::vector<std::string> errors;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; failures then show the case name instead of raw bytes.
void PrintTo(const UnusableLibrary& library, std::ostream* out) {
    *out << library.name;
}

class SmToolWithUnusableLibrary : public SmToolTest,
                                  public ::testing::WithParamInterface<UnusableLibrary> {};

TEST_P(SmToolWithUnusableLibrary, FailsAndUnloadsIt) {
    Install("plugins/VtQivutils.dll", GetParam().builtFile);
    if (GetParam().instanceSetting != nullptr)
        kztest::SetEnv("KZ_FIXTURE_TOOL_INSTANCE", GetParam().instanceSetting);
    CSmTool tool;
    EXPECT_FALSE(tool.Init());
    const auto log = Log();
    EXPECT_TRUE(HasLine(log, "TRACE", kFunction, "LoaLibrary " + ToolPath() + " suc."));
    std::vector<std::string> errors;
    for (const auto& line : LinesOf(log, kFunction)) {
        if (line.level == "ERROR")
            errors.push_back(line.message);
    }
    EXPECT_EQ(errors, GetParam().errors);
    EXPECT_FALSE(platform::IsModuleLoaded(platform::Utf8ToWide(ToolPath())));
    std::string output;
    EXPECT_FALSE(tool.Encrypt("value", output));
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, SmToolWithUnusableLibrary,
    ::testing::Values(
        // Any module without the export will do; the SPA SDK has none.
        UnusableLibrary{"WithoutGetInstance", kztest::kBuiltSdk, nullptr, {"INIT  failed"}},
        UnusableLibrary{"NullInstance", KZ_FIXTURE_TOOL, "null", {}}),
    [](const ::testing::TestParamInfo<UnusableLibrary>& info) { return info.param.name; });

TEST_F(SmToolTest, CallsEachSlotTwiceAndCutsTheOutputAtItsFirstZeroByte) {
    const std::filesystem::path journal = root() / "fixture-tool.log";
    kztest::SetEnv("KZ_FIXTURE_TOOL_JOURNAL", journal.string());
    Install("plugins/VtQivutils.dll", KZ_FIXTURE_TOOL);
    CSmTool tool;
    ASSERT_TRUE(tool.Init());
    EXPECT_TRUE(HasLine(Log(), "DEBUG", kFunction, "INIT  suc."));
    EXPECT_TRUE(tool.Init()) << "ready stays ready";

    std::string output;
    ASSERT_TRUE(tool.Encrypt("value", output));
    EXPECT_EQ(output, "sealed:value");
    ASSERT_TRUE(tool.Decrypt("sealed:abc", output));
    EXPECT_EQ(output, "abc");
    output = "unchanged";
    EXPECT_FALSE(tool.Decrypt("foreign", output)) << "the tool reports no output";
    EXPECT_EQ(output, "unchanged");

    // The full output of Encrypt("value"): "sealed:value", a zero byte, "after-zero".
    EXPECT_EQ(kztest::ReadLines(journal),
              (std::vector<std::string>{
                  "GetInstance buffer=null length=0", "Encrypt buffer=null length=0",
                  "Encrypt buffer=set length=23", "Decrypt buffer=null length=0",
                  "Decrypt buffer=set length=3", "Decrypt buffer=null length=0"}));
}

// Lengths the tool reports that no output of the store can have: refused before anything is
// allocated for them (one more than the largest wraps to 0 on a 32-bit build).
TEST_F(SmToolTest, AnOutputLengthBeyondTheLargestIsRefusedWithALine) {
    Install("plugins/VtQivutils.dll", KZ_FIXTURE_TOOL);
    CSmTool tool;
    ASSERT_TRUE(tool.Init());
    const std::uint32_t lengths[] = {CSmTool::kMaxOutputBytes + 1, 0xFFFFFFFFu};
    for (const std::uint32_t length : lengths) {
        kztest::SetEnv("KZ_FIXTURE_TOOL_REPORTED_LENGTH", std::to_string(length));
        std::string output = "unchanged";
        EXPECT_FALSE(tool.Encrypt("value", output)) << length;
        EXPECT_FALSE(tool.Decrypt("sealed:abc", output)) << length;
        EXPECT_EQ(output, "unchanged");
        const std::string line = "output length " + std::to_string(length) + " too long";
        EXPECT_TRUE(HasLine(Log(), "ERROR", "CSmTool::Encrypt", line)) << line;
        EXPECT_TRUE(HasLine(Log(), "ERROR", "CSmTool::Decrypt", line)) << line;
    }
    // The largest length is taken; the output is still cut at its first zero byte.
    kztest::SetEnv("KZ_FIXTURE_TOOL_REPORTED_LENGTH", std::to_string(CSmTool::kMaxOutputBytes));
    std::string output;
    EXPECT_TRUE(tool.Encrypt("value", output));
    EXPECT_EQ(output, "sealed:value");
    kztest::UnsetEnv("KZ_FIXTURE_TOOL_REPORTED_LENGTH");
}

}  // namespace
