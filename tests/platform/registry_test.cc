#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/Accounts.h"
#include "support/Plants.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr const wchar_t* kKey = L"SOFTWARE\\Vantrel\\PellionMgr";
constexpr const wchar_t* kValue = L"InstallDir";
constexpr const char* kKeyFolder = "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr";

unsigned ModeOf(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

TEST(Registry, ValueIsAFileOfUtf8TextBelowTheRegistryFolder) {
    kztest::TempMachineRoot root;
    const std::wstring key = L"SOFTWARE\\Vantrel\\PellionMgr";
    EXPECT_FALSE(platform::ReadRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir"));
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir",
                                              L"/opt/p\u00e9"));
    EXPECT_EQ(
        platform::ReadWholeFile(platform::RegistryDir() +
                                L"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr/InstallDir"),
        "/opt/p\xC3\xA9");
    EXPECT_EQ(platform::ReadRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir",
                                           {.use32BitView = true}),
              L"/opt/p\u00e9");
}

TEST(Registry, NamesCannotLeaveTheRegistryFolder) {
    kztest::TempMachineRoot root;
    EXPECT_FALSE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, L"SOFTWARE\\..\\..",
                                               L"x", L"y"));
    EXPECT_FALSE(
        platform::WriteRegistryString(RegistryRoot::kLocalMachine, L"SOFTWARE", L"../x", L"y"));
    EXPECT_FALSE(
        platform::ReadRegistryString(RegistryRoot::kLocalMachine, L"SOFTWARE/../..", L"x"));
}

// argv: account (or "self"), umask, the value to write. Exit code 0 when written, 1 when not, 3
// when the account could not be taken on.
KZ_TEST_CHILD(write_install_dir) {
    if (std::string(argv[0]) != "self" &&
        !kztest::BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])),
                               static_cast<mode_t>(std::stoul(argv[1], nullptr, 8)))) {
        return kztest::kCouldNotBecomeAccount;
    }
    return platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue,
                                         platform::Utf8ToWide(argv[2]))
               ? 0
               : 1;
}

// argv: account (or "self"), the value expected. Exit code 0 when it is read, 1 when another
// value is read, 2 when none is, 3 when the account could not be taken on.
KZ_TEST_CHILD(read_install_dir) {
    if (std::string(argv[0]) != "self" &&
        !kztest::BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])), 022)) {
        return kztest::kCouldNotBecomeAccount;
    }
    const auto read = platform::ReadRegistryString(RegistryRoot::kLocalMachine, kKey, kValue);
    if (!read)
        return 2;
    return *read == platform::Utf8ToWide(argv[1]) ? 0 : 1;
}

// As the machine hive, a value is written by its owner only and read by the group, whatever the
// writer's umask; another account of the group can neither rewrite, replace nor remove it.
TEST(RegistryAccounts, OnlyTheOwnerWritesAValueAndTheGroupReadsIt) {
    std::string reason;
    if (!kztest::CanSwitchAccounts(reason))
        GTEST_SKIP() << reason;
    const auto owner = std::to_string(kztest::kFirstAccount);
    const auto other = std::to_string(kztest::kSecondAccount);
    for (const char* umask_value : {"0", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask_value);
        kztest::TempMachineRoot root;
        ASSERT_TRUE(kztest::ShareWithGroup(root.path()));
        ASSERT_EQ(kztest::RunChild("write_install_dir", {owner, umask_value, "/opt/owner"}), 0);
        const fs::path folder = root / kKeyFolder;
        const std::string value = (folder / "InstallDir").string();
        EXPECT_EQ(ModeOf(value), 0640u);
        for (fs::path level = folder; level != root.path(); level = level.parent_path())
            EXPECT_EQ(ModeOf(level), 0750u) << level;

        const std::vector<std::vector<std::string>> attempts = {
            {"write", value, "/planted"},
            {"write", value + ".new", "/planted", "rename", value + ".new", value},
            {"remove", value},
            {"chmod", value, "666"},
        };
        for (const auto& steps : attempts) {
            SCOPED_TRACE(steps.front());
            EXPECT_NE(kztest::ActAsAccount(kztest::kSecondAccount, steps), 0);
        }
        EXPECT_EQ(kztest::RunChild("read_install_dir", {other, "/opt/owner"}), 0);
        EXPECT_EQ(kztest::RunChild("write_install_dir", {other, "0", "/planted"}), 1);
        EXPECT_EQ(kztest::RunChild("read_install_dir", {owner, "/opt/owner"}), 0);
    }
}

// A folder of this account left open to the group by an earlier version is narrowed by the next
// write; a link in the key's path is neither followed nor re-moded.
TEST(Registry, AWriteNarrowsKeyFoldersLeftOpenAndRefusesALink) {
    kztest::TempMachineRoot root;
    const fs::path folder = root / kKeyFolder;
    fs::create_directories(folder);
    for (fs::path level = folder; level != root.path(); level = level.parent_path())
        fs::permissions(level, fs::perms(0770));
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"/a"));
    for (fs::path level = folder; level != root.path(); level = level.parent_path())
        EXPECT_EQ(ModeOf(level), 0750u) << level;

    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0777));
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_FALSE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"/b"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(ModeOf(elsewhere), 0777u);
}

// A pipe planted at a value would hold every reader (the log monitor, the host's Start); it is
// no value. The read runs in a child, so that a hang fails the test instead of stalling it.
TEST(Registry, APipeOrALinkAtAValueIsNoValue) {
    kztest::TempMachineRoot root;
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"/a"));
    const fs::path value = root / kKeyFolder / "InstallDir";
    const fs::path planted = root / "planted";
    std::ofstream(planted) << "/planted";
    kztest::ExpectEachPlantReadAs(value, planted, "read_install_dir", {"self", "/planted"}, 2);
}

}  // namespace
