#include "DrainCounter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

const std::string kByteOrderMark = "\xEF\xBB\xBF";

class DrainCounterTest : public testing::Test {
  protected:
    void Append(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::app) << bytes;
    }
    std::wstring Path(const std::string& name) const {
        return platform::Utf8ToWide((dir_ / name).string());
    }

    kztest::TempMachineRoot root_;
    fs::path dir_ = root_.path();
};

TEST_F(DrainCounterTest, CountsWhatTheEngineLogFilesGainAfterItStarted) {
    const std::string old_file = "PellionMgrEnterprise_0101_00-00-00.log";
    const std::string new_file = "PellionMgrEnterprise_0101_00-00-01.log";
    Append(old_file, kByteOrderMark + "old line\r\n");
    kzlogmon::DrainCounter counter(platform::Utf8ToWide(dir_.string()));
    counter.Update();
    EXPECT_EQ(counter.Lines(), 0u);
    EXPECT_EQ(counter.Bytes(), 0u);
    EXPECT_TRUE(counter.GrowingFile().empty());

    // A resumed file goes on; a line end split between two updates counts once; other files
    // of the folder do not count.
    Append(old_file, "a\r");
    Append("PellionMgrEnterprise_0101_00-00-02.dmp", "dump");
    Append("notes.log", "x\r\n");
    counter.Update();
    EXPECT_EQ(counter.Lines(), 0u);
    EXPECT_EQ(counter.Bytes(), 2u);
    EXPECT_EQ(counter.GrowingFile(), Path(old_file));
    Append(old_file, "\nb\r\n");
    counter.Update();
    EXPECT_EQ(counter.Lines(), 2u);
    EXPECT_EQ(counter.Bytes(), 6u);

    // A new file's byte-order mark is not drained text.
    Append(new_file, kByteOrderMark + "c\r\n");
    counter.Update();
    EXPECT_EQ(counter.Lines(), 3u);
    EXPECT_EQ(counter.Bytes(), 9u);
    EXPECT_EQ(counter.GrowingFile(), Path(new_file));

    // A file deleted and made again under its name is followed from its start.
    fs::remove(dir_ / new_file);
    counter.Update();
    Append(new_file, kByteOrderMark + "d\r\n");
    counter.Update();
    EXPECT_EQ(counter.Lines(), 4u);
    EXPECT_EQ(counter.Bytes(), 12u);
}

}  // namespace
