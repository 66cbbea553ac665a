#include "env/KzCommon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "env/CommonLibraryFixture.h"
#include "interfaces/KzCommonInterfaces.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/AllocationFailure.h"
#include "support/SharedLogReader.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

// The file that GetFunc's library was loaded from.
std::wstring LoadedFrom(void* address) {
    // A null address becomes empty text, so a failed lookup shows as a plain mismatch in the
    // caller's comparison.
    return address != nullptr ? platform::ModulePathOf(address) : L"";
}

// Exit codes of the children: 0 when the export came from the expected file.
KZ_TEST_CHILD(get_func_from) {
    // Here argv[0] is the expected library path handed over by the test, not the program name, so
    // argc is 1. Codes 2, 3 and 4 separate a wrong call, a missing export and a library loaded
    // from another file.
    if (argc != 1)
        return 2;
    void* address = GetFunc(kCreateCommonConfigExport);
    if (address == nullptr)
        return 3;
    return LoadedFrom(address) == platform::Utf8ToWide(argv[0]) ? 0 : 4;
}

class KzCommonLoader : public ::testing::Test {
  protected:
    // Outlives the locals of a test body, so a NamedProcess started from a folder below it is
    // destroyed before it.
    kztest::TempMachineRoot root_;
};

TEST_F(KzCommonLoader, ExecutableFolderWinsOverInstallFolder) {
    fs::path app = root_ / "app";
    fs::path install = root_ / "install";
    // The search starts at the running program's folder, so the test program itself is copied
    // beside the library and run from there. The registered install folder holds a usable copy
    // too; if that one won, the child would return 4.
    fs::path copiedTests = kztest::CopyInto(kztest::SelfExecutable(), app);
    fs::path nextToExecutable = kztest::CopyInto(kztest::CommonLibraryPeer(), app);
    kztest::CopyInto(kztest::CommonLibraryPeer(), install);
    kztest::RegisterInstallDir(install);

    EXPECT_EQ(kztest::RunChildAt(copiedTests, "get_func_from", {nextToExecutable.string()}), 0);
}

TEST_F(KzCommonLoader, PluginBelowTheLibraryFindsItInAParentFolder) {
    fs::path app = root_ / "app";
    fs::path library = kztest::CopyInto(kztest::CommonLibraryPeer(), app);
    fs::path plugin = kztest::CopyInto(KZ_NESTED_PLUGIN_PROBE, app / "plugins" / "DataProtection");
    // A library in the install folder comes later in the search.
    kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
    kztest::RegisterInstallDir(root_ / "install");

    platform::ModuleHandle module = platform::LoadModule(Wide(plugin));
    ASSERT_NE(module, nullptr);
    // Calling through the plug-in's export runs the loader linked into the plug-in, which lies two
    // levels below the library: app/plugins/DataProtection against app.
    auto getFunc = reinterpret_cast<void* (*)(const char*)>(
        platform::GetModuleExport(module, "KzProbeGetFunc"));
    ASSERT_NE(getFunc, nullptr);
    EXPECT_EQ(LoadedFrom(getFunc(kCreateCommonConfigExport)), Wide(library));
}

TEST_F(KzCommonLoader, InstallFolderFromTheRegistry) {
    fs::path install = root_ / "install";
    kztest::CopyInto(kztest::CommonLibraryPeer(), install);
    kztest::RegisterInstallDir(install);

    std::wstring folder;
    ASSERT_TRUE(FindCommonModuleDir(folder));
    EXPECT_EQ(folder, Wide(install));
    EXPECT_EQ(CommonModulePath(), Wide(install / "KzCommon.dll"));
    EXPECT_EQ(LoadedFrom(GetFunc(kGetMidAExport)), Wide(install / "KzCommon.dll"));
}

// A folder below parent whose path is exactly units UTF-16 units long, most of them characters
// beyond the BMP (two units each), in names of at most 50 characters.
fs::path FolderOfUtf16Length(const fs::path& parent, std::size_t units) {
    const std::string beyondBmp = "\xF0\x9F\x98\x80";  // U+1F600
    std::string path = parent.string() + "/";
    std::size_t used = platform::WideToUtf16(Wide(path)).size();
    std::size_t inName = 0;
    while (used < units) {
        if (units - used == 1) {
            path += 'a';
            used += 1;
        } else if (inName == 50 && units - used > 2) {
            path += '/';
            used += 1;
            inName = 0;
        } else {
            path += beyondBmp;
            used += 2;
            ++inName;
        }
    }
    return path;
}

// The registry value is read into 512 bytes: 255 UTF-16 units and the terminator, however few
// characters they are.
TEST_F(KzCommonLoader, InstallFolderTooLongForTheRegistryReadIsPassedOver) {
    for (const std::size_t units : {std::size_t{255}, std::size_t{256}}) {
        const fs::path install = FolderOfUtf16Length(root_ / std::to_string(units), units);
        kztest::CopyInto(kztest::CommonLibraryPeer(), install);
        kztest::RegisterInstallDir(install);
        std::wstring folder;
        EXPECT_EQ(FindCommonModuleDir(folder), units == 255) << units;
        EXPECT_EQ(folder, units == 255 ? Wide(install) : L"") << units;
    }
}

// The folder exists and is registered, yet that is not enough without KzCommon.dll in it.
// CommonModulePath then falls back to the bare file name.
TEST_F(KzCommonLoader, InstallFolderWithoutTheLibraryIsPassedOver) {
    fs::create_directories(root_ / "install");
    kztest::RegisterInstallDir(root_ / "install");

    std::wstring folder;
    EXPECT_FALSE(FindCommonModuleDir(folder));
    EXPECT_EQ(CommonModulePath(), L"KzCommon.dll");
}

TEST_F(KzCommonLoader, ConsumerProductProcessesAreFoundByNameWithoutRegardToCase) {
    struct Case {
        std::string name;
        bool found;
    };
    // The last two names must not match: one shares just the product prefix, the other begins with
    // a complete accepted name, which a prefix comparison would let through.
    const Case cases[] = {{"PellionMgr.exe", true},
                          {"PELLIONTRAY.EXE", true},
                          {"pellionrtp.exe", true},
                          {"PellionSvc.exe", false},
                          {"PellionMgr.exe.old", false}};
    int index = 0;
    for (const Case& c : cases) {
        // A folder per case, product0 to product4, ties the result to the process just started.
        fs::path folder = root_ / ("product" + std::to_string(index++));
        std::wstring found;
        {
            // The inner scope ends this process before the next case. A PellionMgr.exe still
            // running would make the PellionSvc.exe case find a product.
            kztest::NamedProcess process(KZ_SLEEP_EXECUTABLE, folder, c.name, {"60"});
            EXPECT_EQ(FindConsumerProductDir(found), c.found) << c.name;
        }
        if (c.found) {
            // A folder taken from a process ends in a slash, unlike the install folder read from
            // the registry.
            EXPECT_EQ(found, Wide(folder) + L"/") << c.name;
        }
    }
}

TEST_F(KzCommonLoader, ConsumerProductFolderEndsTheSearch) {
    fs::path folder = root_ / "product";
    kztest::NamedProcess process(KZ_SLEEP_EXECUTABLE, folder, "PellionMgr.exe", {"60"});
    kztest::CopyInto(kztest::CommonLibraryPeer(), folder);

    std::wstring found;
    ASSERT_TRUE(FindCommonModuleDir(found));
    EXPECT_EQ(found, Wide(folder) + L"/");
    EXPECT_EQ(LoadedFrom(GetFunc(kCreateCommonConfigExport)), Wide(folder / "KzCommon.dll"));
}

// One process that cannot be opened must not stop the scan, or a running product behind it would
// be missed.
TEST_F(KzCommonLoader, ProcessThatCannotBeOpenedIsSkipped) {
    // An ended, unreaped process keeps its id and its name but can no longer be opened.
    kztest::NamedProcess ended(KZ_SLEEP_EXECUTABLE, root_ / "ended", "PellionMgr.exe", {"0.2"});
    ended.WaitUntilEndedUnreaped();
    // Confirms the precondition: the ended process yields no image path, so a match cannot come
    // from it.
    ASSERT_FALSE(platform::ProcessImagePath(static_cast<std::uint32_t>(ended.pid())));
    kztest::NamedProcess running(KZ_SLEEP_EXECUTABLE, root_ / "running", "PellionTray.exe", {"60"});
    // Process ids can wrap round. With the order reversed, the running process would be found
    // first and the skip would go untested.
    ASSERT_LT(ended.pid(), running.pid()) << "the scan must meet the ended process first";

    std::wstring found;
    ASSERT_TRUE(FindConsumerProductDir(found));
    EXPECT_EQ(found, Wide(root_ / "running") + L"/");
}

KZ_TEST_CHILD(get_func_by_bare_name) {
    std::wstring folder;
    // A folder found here would bypass the bare-name load, so the child reports 2 instead of
    // passing for the wrong reason.
    if (FindCommonModuleDir(folder))
        return 2;
    void* address = GetFunc(kCreateCommonConfigExport);
    return address != nullptr && platform::BaseName(LoadedFrom(address)) == L"KzCommon.dll" ? 0 : 3;
}

TEST_F(KzCommonLoader, NothingFoundLoadsTheBareNameThroughTheLibrarySearch) {
    // The library search path of a process is fixed when it starts: the child gets it.
    fs::path searched = root_ / "searched";
    kztest::CopyInto(kztest::CommonLibraryPeer(), searched);
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", searched.c_str(), 1), 0);
    // A non-fatal check, so that the variable is still removed for later tests when the child
    // fails.
    EXPECT_EQ(kztest::RunChild("get_func_by_bare_name"), 0);
    unsetenv("LD_LIBRARY_PATH");
}

// The loader's lines in the client's shared log: their messages, each checked for the level,
// the source and the function in its header.
std::vector<std::string> LoaderMessages() {
    // Reads the whole log on every call, so a second call returns the earlier messages again along
    // with new ones.
    std::vector<std::string> messages;
    for (const std::string& line : kztest::SharedLogLines()) {
        EXPECT_EQ(line.rfind("[ INFO][", 0), 0u) << line;
        EXPECT_NE(line.find("->KzCommon@"), std::string::npos) << line;
        EXPECT_NE(line.find("@GetFunc]: "), std::string::npos) << line;
        messages.push_back(kztest::MessageOf(line));
    }
    return messages;
}

TEST_F(KzCommonLoader, FailedLoadIsLoggedAndTriedAgainByTheNextCall) {
    EXPECT_EQ(GetFunc(kCreateCommonConfigExport), nullptr);
    EXPECT_EQ(LoaderMessages(),
              (std::vector<std::string>{"Load KzCommon.dll failed, path=KzCommon.dll",
                                        "Get function \"KzCreateCommonConfig\" address failed."}));

    fs::path install = root_ / "install";
    kztest::CopyInto(kztest::CommonLibraryPeer(), install);
    kztest::RegisterInstallDir(install);
    EXPECT_EQ(LoadedFrom(GetFunc(kCreateCommonConfigExport)), Wide(install / "KzCommon.dll"));
    // Still the two messages of the failed call: a successful load and lookup add none.
    EXPECT_EQ(LoaderMessages().size(), 2u);
}

constexpr int kLoadedAfterAFailure = 0;
constexpr int kFirstSearchDidNotThrow = 1;
constexpr int kNotLoaded = 2;
// A child still waiting after this long hangs; its alarm ends it.
constexpr unsigned kLoadTimeoutSeconds = 30;

KZ_TEST_CHILD(get_func_after_failed_search) {
    alarm(kLoadTimeoutSeconds);
    kztest::FailAllocation(1);
    try {
        GetFunc(kCreateCommonConfigExport);
        return kFirstSearchDidNotThrow;
    } catch (const std::bad_alloc&) {
    }
    return GetFunc(kCreateCommonConfigExport) != nullptr ? kLoadedAfterAFailure : kNotLoaded;
}

TEST_F(KzCommonLoader, ASearchThatRunsOutOfMemoryLeavesTheLoadToTheNextCall) {
    kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
    kztest::RegisterInstallDir(root_ / "install");
    EXPECT_EQ(kztest::RunChild("get_func_after_failed_search"), kLoadedAfterAFailure)
        << "128 + " << SIGALRM << " means the next call waited for ever";
}

TEST_F(KzCommonLoader, MissingExportIsNotFoundAndLogged) {
    kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
    kztest::RegisterInstallDir(root_ / "install");

    EXPECT_NE(GetFunc(kCreateCommonConfigExport), nullptr);
    EXPECT_EQ(GetFunc("KzNoSuchExport"), nullptr);
    // One message, not two: the library is already loaded, so just the lookup fails.
    EXPECT_EQ(LoaderMessages(),
              (std::vector<std::string>{"Get function \"KzNoSuchExport\" address failed."}));
}

TEST_F(KzCommonLoader, ConcurrentFirstCallsLoadTheLibraryOnce) {
    fs::path install = root_ / "install";
    kztest::CopyInto(kztest::CommonLibraryPeer(), install);
    kztest::RegisterInstallDir(install);

    std::vector<void*> addresses =
        kztest::CallAtOnce(16, [] { return GetFunc(kCreateCommonConfigExport); });
    ASSERT_NE(addresses[0], nullptr);
    // Equal addresses alone do not prove a single load, since repeated loads of one file give the
    // same address. The load count below settles that.
    EXPECT_EQ(std::set<void*>(addresses.begin(), addresses.end()).size(), 1u);

    // One load count from the loader and one taken here: two unloads remove the library.
    const std::wstring path = Wide(install / "KzCommon.dll");
    platform::ModuleHandle module = platform::LoadAlreadyLoaded(L"KzCommon.dll");
    ASSERT_NE(module, nullptr);
    platform::UnloadModule(module);
    // Had two threads loaded the library, the count would be three with ours, and it would still
    // be loaded after this second unload.
    platform::UnloadModule(module);
    EXPECT_FALSE(platform::IsModuleLoaded(path));
}

}  // namespace
