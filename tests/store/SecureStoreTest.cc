// The secure store with the built crypto tool and virtual-disk peers in the install folder:
// where entries go, their files' bytes, the fallbacks, and what concurrent or killed writers
// leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "modlog/VtLog.h"
#include "platform/file.h"
#include "platform/text.h"
#include "plugin/PluginTestSupport.h"
#include "qivutils/CryptoToolModule.h"
#include "store/VtVhdMgr.h"
#include "support/Accounts.h"
#include "support/ChildProcess.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
using kztest::HasLine;
using kztest::LinesOf;

constexpr const char* kPrivateKey = "local_private_key";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned ModeOf(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SecureStoreTest : public kztest::InstallFolderTest {
  protected:
    void InstallTool() { Install("plugins/VtQivutils.dll", kztest::kBuiltCryptoTool); }
    void InstallDisk() { Install("plugins/DataProtection/VtVHD.dll", KZ_VTVHD_PEER); }
    // Both peers, the disk on its default drive Z.
    void InstallPeers() {
        InstallTool();
        InstallDisk();
    }

    fs::path OnDisk(const std::string& name) const { return root() / "drives/Z" / name; }
    fs::path InBackup(const std::string& name) const {
        return root() / "ProgramData/Vantrel/Kmrs/VtVHD" / name;
    }
    std::vector<kztest::LogLine> Log() const {
        return kztest::ReadModuleLog(MyLog::BuildLogPath());
    }
    std::vector<std::string> Messages(const std::string& function) const {
        std::vector<std::string> messages;
        for (const auto& line : LinesOf(Log(), "CSecureStoreMgr::" + function)) {
            EXPECT_EQ(line.level, "TRACE") << line.message;
            messages.push_back(line.message);
        }
        return messages;
    }
    // The encrypted text that the last write logged.
    std::string LastRawWrite() const {
        auto writes = kztest::LinesStartingWith(Log(), "Write raw data -- ");
        return writes.empty() ? std::string() : writes.back().message.substr(18);
    }
    std::vector<std::string> DiskJournal() const {
        return kztest::ReadLines(root() / "temp/peers/vtvhd.log");
    }
};

TEST_F(SecureStoreTest, WithTheDiskStartedAnEntryIsTheToolsOutputOnTheDiskAlone) {
    InstallPeers();
    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "private key v1"));
    const std::string drive = (root() / "drives/Z/").string();
    EXPECT_EQ(Messages("VHDInit"),
              (std::vector<std::string>{"VHD drive -- 90\n", "VHD path -- " + drive}));
    EXPECT_EQ(ModeOf(root() / "drives/Z"), 0700u) << "the drive is private to its owner";

    const std::string stored = ReadFile(OnDisk(kPrivateKey));
    EXPECT_EQ(stored, LastRawWrite()) << "exactly the tool's output: no header, no terminator";
    EXPECT_EQ(kztest::CryptoToolModule().Decrypt(stored), "private key v1");
    EXPECT_EQ(ModeOf(OnDisk(kPrivateKey)), 0600u);
    EXPECT_TRUE(fs::is_directory(InBackup("")));
    EXPECT_TRUE(Names(InBackup("")).empty());
    EXPECT_EQ(Messages("WriteData"), std::vector<std::string>{"Write raw data -- " + stored});

    std::string value;
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "private key v1");
    EXPECT_EQ(Messages("ReadData"), std::vector<std::string>{"Read raw data -- " + stored});
}

struct DiskFailure {
    const char* name;
    bool installed;
    const char* builtFile;
    const char* failSetting;
    const char* message;
    const char* driveLine = nullptr;
};

void PrintTo(const DiskFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class SecureStoreWithoutDisk : public SecureStoreTest,
                               public ::testing::WithParamInterface<DiskFailure> {};

TEST_P(SecureStoreWithoutDisk, KeepsEveryEntryInTheBackupFolder) {
    const std::vector<std::string> expectedInit =
        GetParam().driveLine != nullptr
            ? std::vector<std::string>{GetParam().driveLine, GetParam().message}
            : std::vector<std::string>{GetParam().message};
    InstallTool();
    if (GetParam().installed)
        Install("plugins/DataProtection/VtVHD.dll", GetParam().builtFile);
    if (GetParam().failSetting != nullptr)
        kztest::SetEnv("KZ_VTVHD_FAIL", GetParam().failSetting);
    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "private key"));
    EXPECT_EQ(Messages("VHDInit"), expectedInit);
    const std::string stored = ReadFile(InBackup(kPrivateKey));
    EXPECT_EQ(stored, LastRawWrite());
    EXPECT_EQ(ModeOf(InBackup(kPrivateKey)), 0600u);
    EXPECT_FALSE(fs::exists(OnDisk(kPrivateKey)));
    EXPECT_EQ(Messages("WriteData"), (std::vector<std::string>{"Write raw data -- " + stored,
                                                               "Write backup path file ."}));
    std::string value;
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "private key");
    EXPECT_EQ(Messages("ReadData"),
              (std::vector<std::string>{"Read backup path file .", "Read raw data -- " + stored}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SecureStoreWithoutDisk,
    ::testing::Values(
        DiskFailure{"LibraryMissing", false, nullptr, nullptr, "Load VtVHD failed - 2"},
        // Any module without the export will do; the SPA SDK has none.
        DiskFailure{"ExportMissing", true, kztest::kBuiltSdk, nullptr, "GetProcAddress failed."},
        DiskFailure{"NoObject", true, KZ_VTVHD_PEER, "instance", "Get pfn failed!"},
        DiskFailure{"StartFails", true, KZ_VTVHD_PEER, "start", "Start VHD failed!"},
        // "drives/./" would put the entries beside the drives.
        DiskFailure{"DriveIsNoLetter", true, KZ_FIXTURE_DISK, nullptr, "Start VHD failed!",
                    "VHD drive -- 46\n"}),
    [](const ::testing::TestParamInfo<DiskFailure>& info) { return info.param.name; });

TEST_F(SecureStoreTest, AShorterRewriteLeavesNothingOfTheOldValue) {
    InstallPeers();
    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, std::string(300, 'L')));
    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "S"));
    EXPECT_EQ(ReadFile(OnDisk(kPrivateKey)), LastRawWrite());
    std::string value;
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "S");
    EXPECT_EQ(Names(root() / "drives/Z"), std::vector<std::string>{kPrivateKey})
        << "no pending file left";
}

TEST_F(SecureStoreTest, InvalidNamesAndEmptyValuesTouchNoFile) {
    InstallPeers();
    const std::pair<std::string, std::string> writes[] = {
        {"", "value"},    {kPrivateKey, ""}, {"../escape", "value"},
        {"a/b", "value"}, {"..", "value"},   {std::string("a\0b", 3), "value"}};
    for (const auto& [name, value] : writes) {
        EXPECT_FALSE(SecureStore().WriteData(name, value)) << name;
        std::string read = "unchanged";
        if (!name.empty() && name != kPrivateKey) {
            EXPECT_FALSE(SecureStore().ReadData(name, read)) << name;
            EXPECT_EQ(read, "unchanged");
        }
    }
    std::string read;
    EXPECT_FALSE(SecureStore().ReadData("", read));
    for (const std::string& message : Messages("WriteData"))
        EXPECT_EQ(message, "Invalid key value.");
    EXPECT_EQ(Messages("WriteData").size(), std::size(writes));
    EXPECT_TRUE(Names(root() / "drives/Z").empty());
    EXPECT_TRUE(Names(InBackup("")).empty());
    EXPECT_TRUE(Names(root() / "drives").size() == 1u) << "nothing beside the drive";
}

TEST_F(SecureStoreTest, AnEmptyFileCountsAsMissing) {
    InstallPeers();
    kztest::CryptoToolModule tool;
    WriteFile(OnDisk(kPrivateKey), "");
    WriteFile(InBackup(kPrivateKey), tool.Encrypt("from the backup").value());
    std::string value;
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "from the backup");
    EXPECT_EQ(Messages("ReadFromFile"), std::vector<std::string>{"GetFileSize  fail 0"});
    EXPECT_EQ(Messages("ReadData").front(), "Read backup path file .");

    WriteFile(InBackup(kPrivateKey), "");
    value = "unchanged";
    EXPECT_FALSE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(Messages("ReadData").back(), "Read to backup path file failed!");
}

TEST_F(SecureStoreTest, WhatTheToolRefusesToDecryptIsReadBackAsStored) {
    InstallTool();
    WriteFile(InBackup("spa_fwknop_enable"), "1");
    std::string value;
    ASSERT_TRUE(SecureStore().ReadData("spa_fwknop_enable", value));
    EXPECT_EQ(value, "1") << "an entry stored unencrypted, without the terminating zero";

    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "private key"));
    std::string tampered = ReadFile(InBackup(kPrivateKey));
    // Another Base64 character in the middle: a well-formed text that the tag refuses.
    char& middle = tampered[tampered.size() / 2];
    middle = middle == 'A' ? 'B' : 'A';
    WriteFile(InBackup(kPrivateKey), tampered);
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, tampered);
    auto messages = Messages("ReadData");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "SmTool decrypt failed!"), 2);
    const auto journal = kztest::ReadLines(root() / "temp/peers/qivutils.log");
    EXPECT_EQ(journal.back(), "Decrypt refused: authentication failed");
}

TEST_F(SecureStoreTest, LinksAndPipesAtAnEntryAreNeitherReadNorWrittenThrough) {
    InstallPeers();
    const fs::path outside = root() / "outside/secret";
    WriteFile(outside, kztest::CryptoToolModule().Encrypt("planted").value());
    const std::string outsideBytes = ReadFile(outside);
    fs::create_directories(root() / "drives/Z");
    fs::create_symlink(outside, OnDisk(kPrivateKey));
    ASSERT_EQ(mkfifo(OnDisk("sever_public_key").c_str(), 0600), 0);

    std::string value;
    EXPECT_FALSE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_FALSE(SecureStore().ReadData("sever_public_key", value)) << "and does not hang";
    for (const std::string& message : Messages("ReadFromFile"))
        EXPECT_TRUE(message.starts_with("Create file failed -- ")) << message;

    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "written"));
    EXPECT_FALSE(fs::is_symlink(OnDisk(kPrivateKey))) << "the link is replaced by the entry";
    EXPECT_EQ(ReadFile(outside), outsideBytes);
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "written");
}

TEST_F(SecureStoreTest, WithoutTheToolNothingIsWritten) {
    InstallDisk();
    EXPECT_FALSE(SecureStore().WriteData(kPrivateKey, "private key"));
    EXPECT_EQ(Messages("WriteData"), std::vector<std::string>{"SmTool encrypt failed!"});
    EXPECT_TRUE(Names(root() / "drives/Z").empty());
    EXPECT_TRUE(Names(InBackup("")).empty());
}

TEST_F(SecureStoreTest, ConcurrentFirstCallsMakeOneStoreAndConcurrentWritersLoseNothing) {
    InstallPeers();
    constexpr int kWriters = 8;
    constexpr int kRewrites = 40;
    std::atomic<int> waiting{kWriters};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int j = 0; j < kRewrites; ++j) {
                EXPECT_TRUE(SecureStore().WriteData(
                    "entry" + std::to_string(i),
                    "value " + std::to_string(i) + "." + std::to_string(j)));
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    for (int i = 0; i < kWriters; ++i) {
        std::string value;
        ASSERT_TRUE(SecureStore().ReadData("entry" + std::to_string(i), value));
        EXPECT_EQ(value, "value " + std::to_string(i) + "." + std::to_string(kRewrites - 1));
    }
    const auto journal = DiskJournal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "GetInstance"), 1);
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& line) { return line.starts_with("StartVhd"); }),
              1);
    EXPECT_EQ(LinesOf(Log(), "CSmTool::Init").size(), 2u) << "loaded and ready, once";
    EXPECT_EQ(Names(root() / "drives/Z").size(), std::size_t{kWriters});
}

constexpr const char* kOldValue =
    "the old value, long enough to span more than one block of the cipher and of the disk";
constexpr const char* kNewValue = "new";

// Rewrites the entry with the two values in turn until killed; creates the file argv[0] once
// the entry has been written.
KZ_TEST_CHILD(rewrite_until_killed) {
    for (unsigned long round = 0;; ++round) {
        if (!SecureStore().WriteData(kPrivateKey, round % 2 == 0 ? kOldValue : kNewValue))
            return 1;
        if (round == 0)
            std::ofstream(argv[0]) << "written";
    }
}

TEST_F(SecureStoreTest, AWriterKilledMidRewriteLeavesTheOldOrTheNewValue) {
    InstallPeers();
    for (int round = 0; round < 6; ++round) {
        const fs::path written = root() / ("written" + std::to_string(round));
        kztest::ChildProcess writer =
            kztest::ChildProcess::OfSelf("rewrite_until_killed", {written.string()});
        ASSERT_TRUE(kztest::WaitForLine(
            written, [](const std::string&) { return true; }, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        ASSERT_TRUE(writer.Kill());
        ASSERT_EQ(writer.Wait(), kztest::kKilledExitCode);

        std::string value;
        ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
        EXPECT_TRUE(value == kOldValue || value == kNewValue) << value;
        EXPECT_EQ(ModeOf(OnDisk(kPrivateKey)), 0600u);
    }
    const auto messages = Messages("ReadData");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "SmTool decrypt failed!"), 0);
}

// ---- the folders and drafts of the store, and other accounts of the group ----

// The backup folder is the owner's alone: made so, narrowed when an earlier version left it open
// to the group, and never a link, which would take the entries wherever it points.
TEST_F(SecureStoreTest, BackupFolderIsTheOwnersAloneAndNeverALink) {
    InstallTool();
    const fs::path elsewhere = root() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool used;
    };
    const Case cases[] = {
        {"missing", [] {}, true},
        {"left open to the group",
         [&] {
             fs::create_directories(InBackup(""));
             fs::permissions(InBackup(""), fs::perms(0770));
         },
         true},
        {"a link to a folder",
         [&] {
             fs::create_directories(InBackup("").parent_path().parent_path());
             fs::create_symlink(elsewhere, InBackup("").parent_path());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(InBackup("").parent_path());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms(0755));
        c.plant();
        CSecureStoreMgr store;
        EXPECT_EQ(store.WriteData(kPrivateKey, "private key"), c.used);
        std::string value;
        EXPECT_EQ(store.ReadData(kPrivateKey, value), c.used);
        if (c.used) {
            EXPECT_EQ(ModeOf(InBackup("").parent_path()), 0700u);
            EXPECT_EQ(value, "private key");
        } else {
            EXPECT_TRUE(fs::is_symlink(InBackup("").parent_path()));
        }
        EXPECT_TRUE(Names(elsewhere).empty()) << "nothing is written through a link";
        EXPECT_EQ(ModeOf(elsewhere), 0755u);
    }
}

// The drive's folder is the disk's private root; a link planted there is no such root, whatever
// folder it names.
TEST_F(SecureStoreTest, ALinkAtTheDriveFolderIsNoDrive) {
    InstallPeers();
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directories(root() / "drives");
    fs::create_directory_symlink(elsewhere, root() / "drives/Z");

    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "private key"));
    EXPECT_EQ(Messages("VHDInit"), std::vector<std::string>{"Start VHD failed!"});
    EXPECT_TRUE(fs::exists(InBackup(kPrivateKey)));
    EXPECT_TRUE(Names(elsewhere).empty());
    EXPECT_EQ(ModeOf(elsewhere), 0755u) << "the link's target is not narrowed";
}

// A writer killed between its draft and the rename leaves the draft; the next write of that
// entry removes it, but never a draft that a writer still holds, nor another entry's.
TEST_F(SecureStoreTest, TheNextWriteOfAnEntryRemovesTheDraftsThatKilledWritersLeft) {
    InstallPeers();
    const std::string random(24, 'a');
    const std::string stale = std::string(".pending.") + kPrivateKey + "." + random;
    const std::string held = std::string(".pending.") + kPrivateKey + "." + std::string(24, 'b');
    const std::string other = ".pending.sever_public_key." + random;
    const std::string unlike = std::string(".pending.") + kPrivateKey + ".notadraft";
    for (const std::string& name : {stale, held, other, unlike})
        WriteFile(OnDisk(name), "half a value");
    platform::File writer = platform::File::Open(
        platform::Utf8ToWide(OnDisk(held).string()), platform::FileAccess::kReadWrite,
        platform::kShareNone, platform::FileDisposition::kOpenExisting);
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Lock(0)) << "a writer that is alive holds its draft";

    ASSERT_TRUE(SecureStore().WriteData(kPrivateKey, "private key"));
    std::vector<std::string> expected = {held, other, unlike, kPrivateKey};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(root() / "drives/Z"), expected);
    std::string value;
    ASSERT_TRUE(SecureStore().ReadData(kPrivateKey, value));
    EXPECT_EQ(value, "private key");
}

// argv: how many times. Rewrites the entry that often; the exit code is 0 when every write
// succeeded.
KZ_TEST_CHILD(rewrite_times) {
    const int times = std::stoi(argv[0]);
    int failed = 0;
    for (int i = 0; i < times; ++i)
        failed += SecureStore().WriteData(kPrivateKey, "value " + std::to_string(i)) ? 0 : 1;
    return failed == 0 ? 0 : 1;
}

// Each writer removes the drafts that nobody holds; writers of one entry in several processes
// never take each other's.
TEST_F(SecureStoreTest, WritersOfOneEntryInSeveralProcessesKeepTheirOwnDrafts) {
    InstallPeers();
    constexpr int kWriters = 3;
    std::vector<kztest::ChildProcess> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(kztest::ChildProcess::OfSelf("rewrite_times", {"300"}));
    for (auto& writer : writers)
        EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(Names(root() / "drives/Z"), std::vector<std::string>{kPrivateKey});
}

// Another account of the group plants plain-text entries where this account's store looks for
// them; the store's fallback for what the tool cannot decrypt would hand them out as values.
struct Planting {
    const char* name;
    enum { kFreshDevice, kDiskDown, kDriveMovedAside } situation;
};

void PrintTo(const Planting& planting, std::ostream* out) {
    *out << planting.name;
}

class SecureStoreAgainstAnotherAccount : public SecureStoreTest,
                                         public ::testing::WithParamInterface<Planting> {
  protected:
    void SetUp() override {
        std::string reason;
        if (!kztest::CanSwitchAccounts(reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(kztest::ShareWithGroup(root().path()));
        // The client's shared folders, as the group's accounts have them.
        for (const char* shared :
             {"ProgramData", "ProgramData/Vantrel", "ProgramData/Vantrel/Kmrs", "drives"}) {
            ShareFolder(root() / shared);
        }
    }
    static void ShareFolder(const fs::path& folder) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, kztest::kSharedGroup), 0);
        fs::permissions(folder, fs::perms(0770));
    }
    // The planter's plain-text keys in folder, which it makes when it is missing.
    static void Plant(const fs::path& folder, bool make) {
        std::vector<std::string> steps;
        if (make)
            steps = {"mkdir", folder.string()};
        for (const char* name : {kPrivateKey, "sever_public_key"}) {
            for (const std::string& word :
                 {std::string("write"), (folder / name).string(), std::string("planted")})
                steps.push_back(word);
        }
        ASSERT_EQ(kztest::ActAsAccount(kztest::kFirstAccount, steps), 0);
    }
};

TEST_P(SecureStoreAgainstAnotherAccount, NeverTakesAnEntryThatAnotherAccountPlanted) {
    std::unique_ptr<CSecureStoreMgr> store;
    switch (GetParam().situation) {
        case Planting::kFreshDevice:
            InstallTool();
            Plant(InBackup(""), true);
            store = std::make_unique<CSecureStoreMgr>();
            EXPECT_FALSE(store->WriteData(kPrivateKey, "mine")) << "no entry goes to its folder";
            break;
        case Planting::kDiskDown:
            InstallPeers();
            kztest::SetEnv("KZ_VTVHD_FAIL", "start");
            // An earlier version left the folder open to the group.
            ShareFolder(InBackup(""));
            Plant(InBackup(""), false);
            store = std::make_unique<CSecureStoreMgr>();
            EXPECT_EQ(ModeOf(InBackup("")), 0700u);
            break;
        case Planting::kDriveMovedAside:
            InstallPeers();
            store = std::make_unique<CSecureStoreMgr>();
            ASSERT_TRUE(store->WriteData(kPrivateKey, "mine"));
            ASSERT_EQ(kztest::ActAsAccount(kztest::kFirstAccount,
                                           {"rename", (root() / "drives/Z").string(),
                                            (root() / "drives/Z.aside").string()}),
                      0);
            Plant(root() / "drives/Z", true);
            break;
    }
    for (const char* name : {kPrivateKey, "sever_public_key"}) {
        std::string value = "unchanged";
        EXPECT_FALSE(store->ReadData(name, value)) << name;
        EXPECT_EQ(value, "unchanged") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Situations, SecureStoreAgainstAnotherAccount,
                         ::testing::Values(Planting{"FreshDevice", Planting::kFreshDevice},
                                           Planting{"DiskDown", Planting::kDiskDown},
                                           Planting{"DriveMovedAside", Planting::kDriveMovedAside}),
                         [](const ::testing::TestParamInfo<Planting>& info) {
                             return info.param.name;
                         });

}  // namespace
