/*
 * Runs CKzLogFileManager on real folders under a temporary root. The fixture writes a KzLogEx.ini
 * whose SavePath names the log folder and lets the manager pick it up; tests then place files
 * there, ask for a new name and look at which name came back and which files are gone. NewName
 * chooses a free name and makes room by deleting an old file, but leaves creating the file to its
 * caller, so tests that need the file create it themselves. Cleanup by age and the packing of a
 * time into a 32-bit key are tested as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TraceCapture.h"
#include "logex/KzLogFileManager.h"
#include "platform/FileChecks.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace KZLOGEX;
namespace fs = std::filesystem;

// The fixed year does not show in any result, as neither file names nor keys carry one.
platform::LocalTime At(int month, int day, int hour, int minute, int second) {
    return {2024, month, 0, day, hour, minute, second, 0};
}

// The stream is a temporary and closes at the end of the statement, so a write time set afterwards
// is not overwritten by a late flush.
void Touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

class FileManagerTest : public testing::Test {
  protected:
    // The ini file must be complete before InitByLoggerDir reads it; its stream closes at the end
    // of its statement. The result is checked with EXPECT because gtest's ASSERT macros cannot be
    // used in a constructor.
    FileManagerTest() {
        fs::create_directories(root_ / "temp");
        fs::create_directories(logs_);
        std::ofstream(root_ / "KzLogEx.ini") << "[Default]\nSavePath=" << logs_.string() << "\n";
        EXPECT_TRUE(manager_.InitByLoggerDir(platform::Utf8ToWide(root_.path().string())));
    }
    // Ends in a separator, as LogDirectory() does, so a file name can be appended directly.
    std::wstring Logs() const {
        return platform::Utf8ToWide(logs_.string()) + platform::kPathSeparator;
    }

    // Order matters: members are initialised as declared, and logs_ is built from root_.
    kztest::TempMachineRoot root_;
    fs::path logs_ = root_ / "logs";
    CKzLogFileManager manager_;
};

TEST_F(FileManagerTest, SavePathBecomesTheDirectoryOnceAndForAll) {
    EXPECT_EQ(manager_.LogDirectory(), Logs());
    // Init still reports success although the name would lead to another folder; true means that a
    // directory is set, not that this call set it.
    EXPECT_TRUE(manager_.Init(L"Global\\Other{1}"));
    EXPECT_EQ(manager_.LogDirectory(), Logs()) << "the first directory set is kept";

    CKzLogFileManager without_save_path;
    EXPECT_FALSE(
        without_save_path.InitByLoggerDir(platform::Utf8ToWide((root_ / "nowhere").string())));
    EXPECT_EQ(without_save_path.LogDirectory(), L"");
}

TEST_F(FileManagerTest, TemporarySubdirectoryIsNamedAfterTheLoggerNamesWord) {
    const std::wstring temp = platform::TempDir() + platform::kPathSeparator;
    // The word starts after the first backslash, or at the beginning if there is none, and ends at
    // a brace. A name with no word left uses the temporary folder itself, and the last row's 40
    // digits are cut to 31.
    const struct {
        const wchar_t* logger;
        const wchar_t* directory;
    } cases[] = {
        {L"Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC}", L"ZwMaster"},
        {L"Plain", L"Plain"},
        {L"x\\a b,c/d:e;f?g\\h", L"abcdefgh"},  // after the first backslash, the skipped ones
        {L"{only-an-id}", L""},
        {L"x\\0123456789012345678901234567890123456789", L"0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        // A new manager for each row, since one that has a directory keeps it.
        CKzLogFileManager manager;
        ASSERT_TRUE(manager.Init(c.logger));
        const std::wstring directory =
            *c.directory != L'\0' ? temp + c.directory + platform::kPathSeparator : temp;
        EXPECT_EQ(manager.LogDirectory(), directory) << c.logger;
        if (*c.directory != L'\0') {
            EXPECT_TRUE(fs::is_directory(platform::WideToUtf8(manager.LogDirectory())));
        }
    }
}

TEST_F(FileManagerTest, TemporarySubdirectoryThatIsALinkIsRefused) {
    // The link leads to a real folder, so Init can only fail because Planted is a link, not
    // because its target cannot be opened.
    fs::create_directories(root_ / "elsewhere");
    KZ_MAKE_LINK_OR_SKIP(platform::Utf8ToWide((root_ / "elsewhere").string()),
                         platform::Utf8ToWide((root_ / "temp" / "Planted").string()), true);
    CKzLogFileManager manager;
    EXPECT_FALSE(manager.Init(L"Global\\Planted{1}"));
    EXPECT_EQ(manager.LogDirectory(), L"");
}

TEST_F(FileManagerTest, NewNameStepsOneSecondPastTakenNames) {
    Touch(logs_ / "PellionMgrEnterprise_0305_10-20-30.log");
    // The name for second 30 is taken by the file above, so the search moves on to 31.
    auto name = manager_.NewName(L"log", At(3, 5, 10, 20, 30));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->path, Logs() + L"PellionMgrEnterprise_0305_10-20-31.log");
    // Seconds of the day in the low bits, the day from bit 23, the month from bit 28. Here
    // 10:20:31 is 37231, and day 5 with month 3 gives 5 + 96 = 101, shifted left by 23.
    EXPECT_EQ(name->key, (10u * 3600 + 20 * 60 + 31) | (5u | 3u << 5) << 23);
    EXPECT_EQ(manager_.PathForKey(name->key, L"log"), name->path);
    // The key holds no extension, so one key leads to a log and to the dump that belongs to it.
    EXPECT_EQ(manager_.PathForKey(name->key, L"dmp"),
              Logs() + L"PellionMgrEnterprise_0305_10-20-31.dmp");

    Touch(logs_ / "PellionMgrEnterprise_1231_23-59-59.log");
    // The step carries from seconds to minutes to hours and stops there. Hour 24 is a legal result
    // that the key must hold and PathForKey must turn back into the same name.
    name = manager_.NewName(L"log", At(12, 31, 23, 59, 59));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->path, Logs() + L"PellionMgrEnterprise_1231_24-00-00.log")
        << "neither the hour nor the day wraps";
    EXPECT_EQ(manager_.PathForKey(name->key, L"log"), name->path);
    EXPECT_EQ(name->key >> 28, 12u);
    EXPECT_EQ(name->key >> 23 & 0x1F, 31u);
}

// Folders take names as files do, and the count limit leaves them alone.
void TakeNames(const fs::path& dir, int count) {
    // create_directory accepts a folder that is already there, so a second call with a higher
    // count only adds the new names.
    for (int second = 0; second < count; ++second) {
        char name[64];
        std::snprintf(name, sizeof name, "PellionMgrEnterprise_0101_00-%02d-%02d.log", second / 60,
                      second % 60);
        fs::create_directory(dir / name);
    }
}

TEST_F(FileManagerTest, NewNameTriesAHundredAndOneNames) {
    // Seconds 0 to 99 are taken, from 00-00-00 to 00-01-39. The last try is the start plus 100
    // seconds, 00-01-40; once that is taken too, NewName gives up.
    TakeNames(logs_, 100);
    auto name = manager_.NewName(L"log", At(1, 1, 0, 0, 0));
    ASSERT_TRUE(name);
    EXPECT_EQ(platform::BaseName(name->path), L"PellionMgrEnterprise_0101_00-01-40.log");

    TakeNames(logs_, 101);
    EXPECT_FALSE(manager_.NewName(L"log", At(1, 1, 0, 0, 0)));
    EXPECT_TRUE(manager_.NewName(L"dmp", At(1, 1, 0, 0, 0))) << "other extensions are free";
}

TEST_F(FileManagerTest, WithoutItsDirectoryEveryNameCountsAsTaken) {
    fs::remove_all(logs_);
    EXPECT_FALSE(manager_.NewName(L"log", At(6, 1, 12, 0, 0)));
    // NewName must not bring the deleted folder back.
    EXPECT_FALSE(fs::exists(logs_));

    // A manager without a directory gives no names and no paths, and its cleanup counts zero
    // files.
    CKzLogFileManager unset;
    EXPECT_FALSE(unset.NewName(L"log"));
    EXPECT_FALSE(unset.PathForKey(1, L"log"));
    EXPECT_EQ(unset.CleanupByAge(0), 0u);
}

TEST_F(FileManagerTest, PathsThatWouldNotFitAreRefused) {
    // 16 characters more than the directory must fit 260, and so must the whole path.
    const std::wstring base = platform::Utf8ToWide(root_.path().string()) + L"/";
    // 245 + 16 = 261 fails the first limit. 230 + 16 = 246 passes it, but the 38 characters of a
    // full file name make 268 and fail the second.
    for (std::size_t length : {std::size_t{245}, std::size_t{230}}) {
        // One character less than the length, because the manager appends a separator to SavePath.
        const std::wstring dir = base + std::wstring(length - base.size() - 1, L'd');
        fs::create_directories(platform::WideToUtf8(dir));
        std::ofstream(root_ / "KzLogEx.ini") << "[Default]\nSavePath=" << platform::WideToUtf8(dir);
        CKzLogFileManager manager;
        ASSERT_TRUE(manager.InitByLoggerDir(base));
        ASSERT_EQ(manager.LogDirectory().size(), length);
        EXPECT_FALSE(manager.NewName(L"log")) << length;
        EXPECT_FALSE(manager.PathForKey(MakeFileKey({1, 1, 1, 1, 1}), L"log")) << length;
    }
}

TEST_F(FileManagerTest, MakingAnEleventhFileDeletesTheSmallestName) {
    // Ten files, so the next one is the eleventh. The smallest name stands second and is a dump:
    // the order of creation must not matter, and logs and dumps count together.
    const char* names[] = {
        "PellionMgrEnterprise_0102_00-00-00.log", "PellionMgrEnterprise_0101_23-00-00.dmp",
        "PellionMgrEnterprise_0103_00-00-00.log", "PellionMgrEnterprise_0104_00-00-00.log",
        "PellionMgrEnterprise_0105_00-00-00.log", "PellionMgrEnterprise_0106_00-00-00.dmp",
        "PellionMgrEnterprise_0107_00-00-00.log", "PellionMgrEnterprise_0108_00-00-00.log",
        "PellionMgrEnterprise_0109_00-00-00.log", "PellionMgrEnterprise_0110_00-00-00.log",
    };
    // Files of one age go by name.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : names) {
        Touch(logs_ / name);
        fs::last_write_time(logs_ / name, written);
    }
    // Neither of these may count towards the ten or be deleted: one has another prefix, the other
    // sorts before all the files but is a folder.
    Touch(logs_ / "Other_0101_00-00-00.log");
    fs::create_directory(logs_ / "PellionMgrEnterprise_0100_folder");

    auto name = manager_.NewName(L"log", At(2, 1, 0, 0, 0));
    ASSERT_TRUE(name);
    Touch(platform::WideToUtf8(name->path));
    EXPECT_FALSE(fs::exists(logs_ / "PellionMgrEnterprise_0101_23-00-00.dmp"));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (i != 1) {
            EXPECT_TRUE(fs::exists(logs_ / names[i])) << names[i];
        }
    }
    EXPECT_TRUE(fs::exists(logs_ / "Other_0101_00-00-00.log"));
    EXPECT_TRUE(fs::exists(logs_ / "PellionMgrEnterprise_0100_folder"));

    // With the file just made there are ten again, so this call deletes one more: 0102, now the
    // smallest name among the oldest.
    ASSERT_TRUE(manager_.NewName(L"log", At(2, 1, 0, 0, 5)));
    EXPECT_FALSE(fs::exists(logs_ / names[0])) << "one file per new name";
    EXPECT_TRUE(fs::exists(logs_ / names[2]));
}

// Names carry no year: after New Year, January's names sort before December's. Each new file
// deletes the file written longest ago, not the one made just before it.
TEST_F(FileManagerTest, PastNewYearTheOldestFileIsDeletedNotTheSmallestName) {
    const auto now = fs::file_time_type::clock::now();
    std::vector<std::string> december;
    for (int day = 22; day <= 31; ++day) {
        december.push_back("PellionMgrEnterprise_12" + std::to_string(day) + "_10-00-00.log");
        Touch(logs_ / december.back());
        // Ages run from 18 days for 22 December down to 9 days for the 31st. The January files
        // below get 8 down to 4 days, so each is younger than everything before it.
        fs::last_write_time(logs_ / december.back(), now - std::chrono::hours(24 * (40 - day)));
    }
    std::vector<std::string> january;
    for (int day = 1; day <= 5; ++day) {
        auto name = manager_.NewName(L"log", At(1, day, 10, 0, 0));
        ASSERT_TRUE(name);
        Touch(platform::WideToUtf8(name->path));
        // Touch stamped the file with the present time; it gets its place in the sequence before
        // the next NewName compares ages.
        fs::last_write_time(platform::WideToUtf8(name->path),
                            now - std::chrono::hours(24 * (9 - day)));
        january.push_back(platform::WideToUtf8(platform::BaseName(name->path)));
        for (std::size_t i = 0; i < december.size(); ++i) {
            // As many December files are gone as January files were made, oldest first: after 2
            // January, the 22nd and 23rd.
            EXPECT_EQ(fs::exists(logs_ / december[i]), i >= january.size())
                << december[i] << " after " << january.back();
        }
        for (const std::string& made : january)
            EXPECT_TRUE(fs::exists(logs_ / made)) << made << " after " << january.back();
    }
}

TEST_F(FileManagerTest, CleanupByAgeDeletesOldLogFilesOnly) {
    const auto now = std::chrono::system_clock::now();
    // A failed ASSERT leaves only this lambda; the test goes on and is still marked as failed.
    const auto age = [&](const fs::path& path, std::chrono::hours by) {
        ASSERT_TRUE(kztest::SetWriteTime(platform::Utf8ToWide(path.string()), now - by))
            << path.string();
    };
    // The rows show that the extension matters in either case, that the prefix does not, and that
    // dumps and names merely containing .log stay however old they are.
    const struct {
        const char* name;
        std::chrono::hours age;
        bool deletedByDefault;
        bool deletedAfterTwoHours;
    } cases[] = {
        {"PellionMgrEnterprise_0101_00-00-00.log", std::chrono::hours(200), true, true},
        {"old.LOG", std::chrono::hours(169), true, true},
        {"PellionMgrEnterprise_0101_00-00-00.dmp", std::chrono::hours(500), false, false},
        {"recent.log", std::chrono::hours(3), false, true},
        {"fresh.log", std::chrono::hours(1), false, false},
        {"old.log.txt", std::chrono::hours(500), false, false},
    };
    for (const auto& c : cases) {
        Touch(logs_ / c.name);
        age(logs_ / c.name, c.age);
    }
    fs::create_directory(logs_ / "folder.log");
    age(logs_ / "folder.log", std::chrono::hours(500));

    // Zero hours selects the default age, not an age of zero: the file of 169 hours goes and the
    // one of 3 hours stays.
    EXPECT_EQ(manager_.CleanupByAge(0), 2u);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(logs_ / c.name), !c.deletedByDefault) << c.name;
    // Only recent.log is left to delete, at 3 hours; fresh.log, at 1 hour, is below the limit.
    EXPECT_EQ(manager_.CleanupByAge(2), 1u);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(logs_ / c.name), !c.deletedAfterTwoHours) << c.name;
    EXPECT_TRUE(fs::is_directory(logs_ / "folder.log"));
}

// Ages beyond the time since 1601 in 100-ns units would overflow: nothing is that old.
TEST_F(FileManagerTest, CleanupByAgeOfHugeTimeoutsDeletesNothing) {
    // The first value is the smallest whose count of 100-ns units, hours times 36,000,000,000,
    // exceeds a signed 64-bit integer. A wrapped product could make the one-year-old file look due
    // for deletion.
    for (std::uint32_t hours :
         {256204779u, 300000000u, 1000000000u, 0x80000000u, 3000000000u, 0xFFFFFFFFu}) {
        Touch(logs_ / "old.log");
        fs::last_write_time(logs_ / "old.log",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        Touch(logs_ / "new.log");
        EXPECT_EQ(manager_.CleanupByAge(hours), 0u) << hours;
        EXPECT_TRUE(fs::exists(logs_ / "old.log")) << hours;
        EXPECT_TRUE(fs::exists(logs_ / "new.log")) << hours;
    }
}

TEST(FileKeyTest, FieldsLieInTheirBits) {
    // Hour 24 is included because NewName can produce it. The time is 86400 + 3540 + 58 = 89998,
    // which fits the low 20 bits; bits 20 to 22 stay zero.
    const FileKeyTime time = {12, 31, 24, 59, 58};
    const std::uint32_t key = MakeFileKey(time);
    EXPECT_EQ(key & 0xFFFFF, 24u * 3600 + 59 * 60 + 58);
    EXPECT_EQ(key >> 20 & 7, 0u);
    EXPECT_EQ(key >> 23 & 0x1F, 31u);
    EXPECT_EQ(key >> 28, 12u);
    // Decoding must give back hour 24 and not fold it into hour 0 of the next day.
    const FileKeyTime back = DecodeFileKey(key);
    EXPECT_EQ(back.month, 12u);
    EXPECT_EQ(back.day, 31u);
    EXPECT_EQ(back.hour, 24u);
    EXPECT_EQ(back.minute, 59u);
    EXPECT_EQ(back.second, 58u);
}

}  // namespace
