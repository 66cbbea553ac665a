// kzhost loading the plug-in in a fresh machine root, where neither the SPA SDK nor the common
// library is installed: the calls answer as documented, and the module log holds the lines of a
// failed start-up, byte for byte the same from every build but for the times, the process and
// thread ids and the source lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

// A file given by its path from this test's folder.
fs::path FromTest(const char* relative) {
    return (kztest::SelfExecutable().parent_path() / relative).lexically_normal();
}

// A path as the UTF-8 text of a command line, on Windows too (where string() is ANSI).
std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

const fs::path kHost = FromTest(KZ_HOST_PROGRAM);
const std::string kModule = Utf8(FromTest(KZ_SPA_MODULE));

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of a module log file: UTF-16LE after a byte-order mark, each ending in CR LF,
// with what differs from run to run masked.
std::vector<std::string> MaskedRecords(const std::string& bytes) {
    std::vector<std::string> records;
    if (bytes.compare(0, 2, "\xFF\xFE") != 0) {
        ADD_FAILURE() << "no UTF-16LE byte-order mark";
        return records;
    }
    if (bytes.size() % 2 != 0)
        ADD_FAILURE() << "an odd count of bytes: " << bytes.size();
    const std::string text = platform::WideToUtf8(platform::Utf16LeToWide(bytes.substr(2)));
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    const std::regex ids(R"(\] \[\d+\]_\[\d+\] func: )");
    const std::regex line(R"( line: -?\d+ ---->)");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a record without CR LF: " << text.substr(start);
            break;
        }
        std::string record = text.substr(start, end - start);
        record = std::regex_replace(record, stamp, "YYYY-MM-DD hh:mm:ss ");
        record = std::regex_replace(record, ids, "] [pid]_[tid] func: ");
        record = std::regex_replace(record, line, " line: N ---->");
        records.push_back(record);
        start = end + 2;
    }
    return records;
}

TEST(HostProgram, StartWithoutSdkAnswersAsDocumentedAndLogsItsFailure) {
    kztest::TempMachineRoot root;
    const kztest::FinishedRun run = kztest::RunProgram(kHost, {"--expect-start", "1", kModule});
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_NE(run.output.find("kzhost: Start: 0x00000001\n"), std::string::npos) << run.output;

    // One file, named after the host program and the module.
    const fs::path folder = root / "ProgramData/Vantrel/Kmrs/LOG";
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), Utf8(kHost.filename()) + "-kzspa.dll.log");
    EXPECT_EQ(MaskedRecords(ReadBytes(files[0])),
              kztest::ReadLines(FromTest(KZ_START_WITHOUT_SDK_LOG)));
}

TEST(HostProgram, WrongStartResultFailsTheRun) {
    kztest::TempMachineRoot root;
    const kztest::FinishedRun run = kztest::RunProgram(kHost, {kModule});
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
    EXPECT_EQ(run.errors, "kzhost: Start: 0x00000001, expected 0x00000000\n");
}

TEST(HostProgram, MissingModuleIsAFailedStartNamingTheFile) {
    kztest::TempMachineRoot root;
    const std::string missing = Utf8(root / "plugins" / "KzSPA.dll");
    const kztest::FinishedRun run = kztest::RunProgram(kHost, {missing});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors.rfind("kzhost: " + missing + ": cannot load it", 0), 0u) << run.errors;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* errorStart;  // what standard error starts with; null: nothing on it
};

void PrintTo(const UsageCase& usage, std::ostream* out) {
    *out << usage.name;
}

class HostCommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(HostCommandLine, AnswersAsEveryProgram) {
    kztest::TempMachineRoot root;
    const UsageCase& usage = GetParam();
    const kztest::FinishedRun run = kztest::RunProgram(kHost, usage.args);
    EXPECT_EQ(run.exitCode, usage.exitCode) << run.output << run.errors;
    if (usage.errorStart == nullptr) {
        EXPECT_EQ(run.errors, "");
        EXPECT_NE(run.output, "");
    } else {
        EXPECT_EQ(run.errors.rfind(usage.errorStart, 0), 0u) << run.errors;
        EXPECT_EQ(run.output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostProgram, HostCommandLine,
    ::testing::Values(UsageCase{"Help", {"--help"}, 0, nullptr},
                      UsageCase{"Version", {"--version"}, 0, nullptr},
                      UsageCase{"UnknownOption", {"--bogus", "x"}, 2, "kzhost: --bogus"},
                      UsageCase{"NoModule", {}, 2, "kzhost: "},
                      UsageCase{"BadStartResult",
                                {"--expect-start", "one", "KzSPA.dll"},
                                2,
                                "kzhost: --expect-start one: "}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
