#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/process.h"
#include "support/Process.h"
#else
#include <sys/stat.h>

#include "support/Accounts.h"
#include "support/Plants.h"
#endif

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr const wchar_t* kKey = L"SOFTWARE\\Vantrel\\PellionMgr";
constexpr const wchar_t* kValue = L"InstallDir";

// A test's root whose registry goes with it.
class RegistryTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(platform::RemoveMachineRootRegistry()); }

    std::optional<std::wstring> Read(RegistryRoot root, platform::RegistryView view = {}) {
        return platform::ReadRegistryString(root, kKey, kValue, view);
    }

    kztest::TempMachineRoot root_;
};

TEST_F(RegistryTest, EachHiveKeepsItsOwnValueUntilItIsDeleted) {
    const std::wstring text = L"C:\\Program Files\\p\u00e9 \U0001F600";
    EXPECT_FALSE(Read(RegistryRoot::kLocalMachine));
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, text));
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kCurrentUser, kKey, kValue, L"user"));
    EXPECT_EQ(Read(RegistryRoot::kLocalMachine), text);
    EXPECT_EQ(Read(RegistryRoot::kCurrentUser), L"user");
    // A test's root has one view.
    EXPECT_EQ(Read(RegistryRoot::kLocalMachine, {.use32BitView = true}), text);

    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kCurrentUser, kKey, kValue, L"u"));
    EXPECT_EQ(Read(RegistryRoot::kCurrentUser), L"u");

    ASSERT_TRUE(platform::DeleteRegistryValue(RegistryRoot::kLocalMachine, kKey, kValue));
    EXPECT_FALSE(Read(RegistryRoot::kLocalMachine));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(platform::DeleteRegistryValue(RegistryRoot::kLocalMachine, kKey, kValue));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(Read(RegistryRoot::kCurrentUser), L"u");
}

TEST_F(RegistryTest, EachMachineRootHasARegistryOfItsOwn) {
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"first"));
    {
        kztest::TempMachineRoot other;
        EXPECT_FALSE(Read(RegistryRoot::kLocalMachine));
        ASSERT_TRUE(
            platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"second"));
        EXPECT_EQ(Read(RegistryRoot::kLocalMachine), L"second");
        EXPECT_TRUE(platform::RemoveMachineRootRegistry());
#if defined(_WIN32)
        // Elsewhere the registry is a folder of the root, which goes with the root's folder.
        EXPECT_FALSE(Read(RegistryRoot::kLocalMachine));
#endif
    }
    EXPECT_EQ(Read(RegistryRoot::kLocalMachine), L"first");
}

#if !defined(_WIN32)
// The registry of a root's folder: its files, their modes, other accounts and planted files.
constexpr const char* kKeyFolder = "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr";

unsigned ModeOf(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

TEST(Registry, ValueIsAFileOfUtf8TextBelowTheRegistryFolder) {
    kztest::TempMachineRoot root;
    const std::wstring key = L"SOFTWARE\\Vantrel\\PellionMgr";
    // Read before the write, so the value found later can only come from this test.
    EXPECT_FALSE(platform::ReadRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir"));
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir",
                                              L"/opt/p\u00e9"));
    EXPECT_EQ(
        platform::ReadWholeFile(platform::RegistryDir() +
                                L"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr/InstallDir"),
        "/opt/p\xC3\xA9");
    // Written without the option and read with it, so the 32-bit view must lead to the same file.
    EXPECT_EQ(platform::ReadRegistryString(RegistryRoot::kLocalMachine, key, L"InstallDir",
                                           {.use32BitView = true}),
              L"/opt/p\u00e9");
}

TEST(Registry, NamesCannotLeaveTheRegistryFolder) {
    kztest::TempMachineRoot root;
    // Backslashes become folder separators, so these two steps up from SOFTWARE would leave the
    // folder of HKEY_LOCAL_MACHINE.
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

#endif

#if defined(_WIN32)

// The value's text read past the layer; empty optional when it cannot be read.
std::optional<std::wstring> RawRead(HKEY hive, const std::wstring& key, const wchar_t* value,
                                    REGSAM view = 0) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t text[512] = {};
    DWORD bytes = sizeof text;
    const LSTATUS status =
        ::RegGetValueW(opened, nullptr, value, RRF_RT_REG_SZ, nullptr, text, &bytes);
    ::RegCloseKey(opened);
    return status == ERROR_SUCCESS ? std::optional<std::wstring>(text) : std::nullopt;
}

// Where a test's root keeps its machine hive: below the user's key, the root's path with '/'.
std::wstring RootMachineHiveKey() {
    std::wstring root = platform::MachineRoot();
    std::replace(root.begin(), root.end(), L'\\', L'/');
    return L"Software\\KzSPA machine roots\\" + root + L"\\HKEY_LOCAL_MACHINE";
}

TEST_F(RegistryTest, ATestRootsValuesLieBelowTheUsersKeyAndNeverInTheMachines) {
    ASSERT_TRUE(
        platform::WriteRegistryString(RegistryRoot::kLocalMachine, kKey, kValue, L"C:\\kz"));
    EXPECT_EQ(RawRead(HKEY_CURRENT_USER, RootMachineHiveKey() + L"\\" + kKey, kValue), L"C:\\kz");
    EXPECT_FALSE(RawRead(HKEY_LOCAL_MACHINE, kKey, kValue));

    ASSERT_TRUE(platform::RemoveMachineRootRegistry());
    HKEY opened = nullptr;
    EXPECT_EQ(
        ::RegOpenKeyExW(HKEY_CURRENT_USER, RootMachineHiveKey().c_str(), 0, KEY_READ, &opened),
        ERROR_FILE_NOT_FOUND);
}

// A REG_SZ value as another writer may have stored it: without its terminator, of an odd byte
// count, with a NUL inside. The text is each whole unit up to the first NUL.
TEST_F(RegistryTest, StoredBytesOfAnyShapeReadAsTheirWholeUnitsUpToTheFirstNul) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"terminated", "a\0b\0c\0\0\0"s, L"abc"},
        {"without a terminator", "a\0b\0c\0"s, L"abc"},
        {"half a unit at the end", "a\0b\0c\0d"s, L"abc"},
        {"a NUL inside", "a\0\0\0b\0"s, L"a"},
        {"empty", ""s, L""},
        {"one byte", "x"s, L""},
    };
    const std::wstring key = RootMachineHiveKey() + L"\\" + kKey;
    HKEY created = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &created, nullptr),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::RegSetValueExW(created, kValue, 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(c.bytes.data()),
                                   static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
        EXPECT_EQ(Read(RegistryRoot::kLocalMachine), c.text);
    }
    // A value of another type is no text.
    const DWORD number = 7;
    ASSERT_EQ(::RegSetValueExW(created, kValue, 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    ::RegCloseKey(created);
    EXPECT_FALSE(Read(RegistryRoot::kLocalMachine));
}

// The default root's registry is the system's, where a 64-bit Windows gives 32-bit programs a
// view of HKEY_LOCAL_MACHINE\SOFTWARE of their own (SOFTWARE\WOW6432Node) and a 32-bit Windows
// has one view. The key is the system's, so it is this process's alone and removed at the end.
class SystemRegistryTest : public ::testing::Test {
  protected:
    SystemRegistryTest()
        : key_(L"SOFTWARE\\KzSPA view test " + std::to_wstring(platform::CurrentProcessId())) {
        if (const char* root = std::getenv(platform::kMachineRootVariable))
            previousRoot_ = root;
        kztest::UnsetEnv(platform::kMachineRootVariable);
    }
    ~SystemRegistryTest() override {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), view, 0);
        if (previousRoot_)
            kztest::SetEnv(platform::kMachineRootVariable, *previousRoot_);
    }

    const std::wstring key_;
    std::optional<std::string> previousRoot_;
};

TEST_F(SystemRegistryTest, The32BitViewOfTheMachinesSoftwareKey) {
    ASSERT_EQ(platform::MachineRoot(), platform::kDefaultMachineRoot);
    // The process's own view: a 32-bit program's is the 32-bit view.
    ASSERT_TRUE(platform::WriteRegistryString(RegistryRoot::kLocalMachine, key_, kValue, L"x86"));
    EXPECT_EQ(platform::ReadRegistryString(RegistryRoot::kLocalMachine, key_, kValue,
                                           {.use32BitView = true}),
              L"x86");
    EXPECT_EQ(RawRead(HKEY_LOCAL_MACHINE, key_, kValue, KEY_WOW64_32KEY), L"x86");
    const std::wstring redirected = L"SOFTWARE\\WOW6432Node" + key_.substr(8);
    if (platform::IsWow64Process()) {
        EXPECT_FALSE(RawRead(HKEY_LOCAL_MACHINE, key_, kValue, KEY_WOW64_64KEY));
        EXPECT_EQ(RawRead(HKEY_LOCAL_MACHINE, redirected, kValue, KEY_WOW64_64KEY), L"x86");
    } else {
        EXPECT_EQ(RawRead(HKEY_LOCAL_MACHINE, key_, kValue, KEY_WOW64_64KEY), L"x86");
        EXPECT_FALSE(RawRead(HKEY_LOCAL_MACHINE, redirected, kValue));
    }
    ASSERT_TRUE(platform::DeleteRegistryValue(RegistryRoot::kLocalMachine, key_, kValue));
    EXPECT_FALSE(RawRead(HKEY_LOCAL_MACHINE, key_, kValue, KEY_WOW64_32KEY));
}

#endif

}  // namespace
