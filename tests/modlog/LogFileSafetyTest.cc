// The log folder is shared with other accounts of the group: what is planted at the log's paths
// is never followed or re-moded, and the file the log creates has its mode whatever the umask.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LogFileReader.h"
#include "modlog/VtLog.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLimit = 10485760;
const std::string kVictimText = "belongs to somebody else";

#if !defined(_WIN32)
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}
#endif

class LogFileSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(kztest::SelfLogDir()); }

    fs::path LogPath() const { return kztest::SelfLogPath(); }
    fs::path BackupPath() const { return kztest::SelfBackupPath(); }
    fs::path VictimPath() const { return root_ / "victim.txt"; }

    void MakeVictim() {
        std::ofstream(VictimPath(), std::ios::binary) << kVictimText;
#if !defined(_WIN32)
        fs::permissions(VictimPath(), fs::perms(0644));
#endif
    }
    void ExpectVictimUntouched() {
        EXPECT_EQ(kztest::ReadBytes(VictimPath()), kVictimText);
#if !defined(_WIN32)
        EXPECT_EQ(ModeOf(VictimPath()), 0644u);
#endif
    }
    // A symbolic link at link; the case is skipped where this account may not make one (on
    // Windows that takes a privilege).
    static void PlantLink(const fs::path& target, const fs::path& link) {
        std::error_code error;
        fs::create_symlink(target, link, error);
        if (error)
            GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
    }
    kztest::TempMachineRoot root_;
    kztest::DebugOutputRecorder debug_;
};

class PlantedAtTheLogPath : public LogFileSafetyTest,
                            public ::testing::WithParamInterface<const char*> {
  protected:
    void Plant() {
        const std::string what = GetParam();
        if (what == "link to a file") {
            MakeVictim();
            PlantLink(VictimPath(), LogPath());
        } else if (what == "dangling link") {
            PlantLink(VictimPath(), LogPath());
        } else {
#if !defined(_WIN32)
            ASSERT_EQ(::mkfifo(LogPath().c_str(), 0660), 0);
            // Held open, so that what the log might write stays in the pipe.
            fifo_ = ::open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fifo_, 0);
#endif
        }
    }
#if !defined(_WIN32)
    void TearDown() override {
        if (fifo_ >= 0)
            ::close(fifo_);
    }
#endif

    int fifo_ = -1;
};

// The log refuses what it finds and has no file: records reach the debugger output only.
TEST_P(PlantedAtTheLogPath, IsNeitherFollowedNorWritten) {
    Plant();
    if (IsSkipped())
        return;
    {
        MyLog log;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Planted", "record %d", i),
                      1);
    }
    EXPECT_EQ(debug_.Lines(), (std::vector<std::wstring>{L"Ready for record.", L"record 0",
                                                         L"record 1", L"record 2"}));
    const std::string what = GetParam();
    if (what == "link to a file") {
        ExpectVictimUntouched();
    } else if (what == "dangling link") {
        EXPECT_FALSE(fs::exists(VictimPath()));
    } else {
#if !defined(_WIN32)
        char byte;
        EXPECT_LE(::read(fifo_, &byte, 1), 0) << "the log wrote into the pipe";
#endif
    }
    EXPECT_TRUE(fs::is_symlink(LogPath()) || fs::is_fifo(LogPath()));
}

#if defined(_WIN32)
// Windows has no named pipe in the file system's folders.
INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtTheLogPath,
                         ::testing::Values("link to a file", "dangling link"));
#else
INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtTheLogPath,
                         ::testing::Values("link to a file", "dangling link", "pipe"));
#endif

// The roll replaces a link at the backup's name; it never writes through it.
TEST_F(LogFileSafetyTest, RollReplacesALinkAtTheBackupPath) {
    MakeVictim();
    PlantLink(VictimPath(), BackupPath());
    if (IsSkipped())
        return;
    std::ofstream(LogPath(), std::ios::binary) << std::string("\xFF\xFE", 2);
    fs::resize_file(LogPath(), kLimit + 2);
    {
        MyLog log;  // its construction record rolls
        log.Write(kMyLogDebug, __FILE__, __LINE__, "Case::Roll", "after the roll");
    }
    ExpectVictimUntouched();
    ASSERT_FALSE(fs::is_symlink(BackupPath()));
    EXPECT_EQ(fs::file_size(BackupPath()), kLimit + 2);
    const std::vector<kztest::ParsedRecord> records = kztest::ReadRecords(LogPath());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].message, u"after the roll");
}

#if !defined(_WIN32)
// File modes and the umask are POSIX's; Windows files have security descriptors instead.
// A file the log creates is readable and writable by the owner and the group, whatever the
// umask, so that processes of another account of the group can append to it; a file that was
// there keeps its mode.
TEST_F(LogFileSafetyTest, CreatedFileHasItsModeAndAFoundFileKeepsItsOwn) {
    struct Case {
        mode_t umask;
        bool present;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {0077, false, 0660}, {0022, false, 0660}, {0000, false, 0660}, {0000, true, 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << " present " << c.present);
        fs::remove(LogPath());
        if (c.present) {
            std::ofstream(LogPath(), std::ios::binary) << std::string("\xFF\xFE", 2);
            fs::permissions(LogPath(), fs::perms(0600));
        }
        const mode_t previous = ::umask(c.umask);
        { MyLog log; }
        ::umask(previous);
        EXPECT_EQ(ModeOf(LogPath()), c.expected);
        EXPECT_EQ(kztest::ReadRecords(LogPath()).size(), 1u);
    }
}
#endif

}  // namespace
