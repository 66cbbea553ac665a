#include "env/InstallLocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::string_literals;

void StoreInstallDir(const std::wstring& folder) {
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine, kInstallDirKey,
                                              kInstallDirValue, folder));
}

class InstallLocation : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
};

TEST_F(InstallLocation, FolderEndsInExactlyOneSeparator) {
    struct Case {
        std::wstring stored;
        std::wstring expected;
    };
    // Each case runs in a process of its own, so only the first read fills the cache: the cases
    // are checked one per child.
    // A value stored with its terminator, or with bytes after it, reads as the text before it.
    for (const Case& c :
         {Case{L"/opt/pellion", L"/opt/pellion/"}, Case{L"/opt/pellion/", L"/opt/pellion/"},
          Case{L"/", L"/"}, Case{L"/opt/pellion\0"s, L"/opt/pellion/"},
          Case{L"/opt/pellion/\0/junk"s, L"/opt/pellion/"}}) {
        kztest::TempMachineRoot caseRoot;
        StoreInstallDir(c.stored);
        // The expected folder travels as an argument and the exit code is the answer. Calling
        // GetInstallDir here instead would cache the first case's folder for all the others.
        EXPECT_EQ(kztest::RunChild("print_install_dir", {platform::WideToUtf8(c.expected)}), 0)
            << platform::WideToUtf8(c.stored);
    }
}

TEST_F(InstallLocation, MissingOrEmptyValueGivesBareRelativePathsAndIsReadAgain) {
    // The good folder has to come last, since once read it would be returned for each value stored
    // after it.
    EXPECT_EQ(GetInstallDir(), L"");
    EXPECT_EQ(GetModulePath(kSpaSdkModule), L"knockcore.dll");
    StoreInstallDir(L"");
    EXPECT_EQ(GetInstallDir(), L"");
    // The text before the first NUL is empty, so the value counts as empty whatever follows.
    StoreInstallDir(L"\0/opt/junk"s);
    EXPECT_EQ(GetInstallDir(), L"");
    StoreInstallDir(L"/opt/pellion");
    EXPECT_EQ(GetInstallDir(), L"/opt/pellion/");
}

TEST_F(InstallLocation, FirstFolderReadStaysForTheProcess) {
    StoreInstallDir(L"/opt/first");
    EXPECT_EQ(GetInstallDir(), L"/opt/first/");
    StoreInstallDir(L"/opt/second");
    EXPECT_EQ(GetInstallDir(), L"/opt/first/");
}

TEST_F(InstallLocation, SiblingModulePathsUseThePlatformSeparator) {
    StoreInstallDir(L"/opt/pellion");
    EXPECT_EQ(GetModulePath(kHttpsModule), L"/opt/pellion/KzHttpsMgr.dll");
    EXPECT_EQ(GetModulePath(kSpaSdkModule), L"/opt/pellion/knockcore.dll");
    EXPECT_EQ(GetModulePath(kQivUtilsModule), L"/opt/pellion/plugins/VtQivutils.dll");
    EXPECT_EQ(GetModulePath(kVhdModule), L"/opt/pellion/plugins/DataProtection/VtVHD.dll");
    EXPECT_EQ(GetModulePath(kBasePstoreModule), L"/opt/pellion/plugins/VtBasepstore.dll");
}

TEST_F(InstallLocation, FolderTooLongForAPathCountsAsNone) {
    // 258 characters plus the separator still fit MAX_PATH with the terminator; 259 do not.
    std::wstring fits = L"/" + std::wstring(257, L'a');
    // One letter more makes 259 characters, which the separator and the terminator bring to 261,
    // one past the 260 of MAX_PATH.
    std::wstring tooLong = L"/" + std::wstring(258, L'a');
    StoreInstallDir(tooLong);
    EXPECT_EQ(GetInstallDir(), L"");
    StoreInstallDir(fits);
    EXPECT_EQ(GetInstallDir(), fits + L"/");
}

TEST_F(InstallLocation, FolderLengthCountsUtf16Units) {
    // A character beyond the BMP takes two of MAX_PATH's units: "/", 128 of them and "a" fit
    // with the separator and the terminator, 129 of them do not.
    const std::wstring beyondBmp = platform::Utf8ToWide("\xF0\x9F\x98\x80");  // U+1F600
    std::wstring fits = L"/";
    for (int i = 0; i < 128; ++i)
        fits += beyondBmp;
    fits += L"a";
    const std::wstring tooLong = fits.substr(0, fits.size() - 1) + beyondBmp;
    StoreInstallDir(tooLong);
    EXPECT_EQ(GetInstallDir(), L"");
    StoreInstallDir(fits);
    EXPECT_EQ(GetInstallDir(), fits + L"/");
}

TEST_F(InstallLocation, ConcurrentFirstCallsAllSeeTheFolder) {
    StoreInstallDir(L"/opt/pellion");
    constexpr int kThreads = 16;
    // Holds each thread until the last has started, so that the first calls overlap while the
    // cache is still empty.
    std::atomic<int> waiting{kThreads};
    // Sized beforehand, so each thread writes an element of its own and needs no lock.
    std::vector<std::wstring> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is shared
        // by reference and outlives the threads through the joins below.
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            results[i] = GetInstallDir();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, L"/opt/pellion/");
    }
}

}  // namespace

// A fresh process has nothing cached, so this is a true first read. The comparison is made here,
// and only 0 for a match or 1 goes back.
KZ_TEST_CHILD(print_install_dir) {
    std::string expected = argv[0];
    std::string actual = platform::WideToUtf8(GetInstallDir());
    return actual == expected ? 0 : 1;
}
