#include "platform/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(_WIN32)
const std::wstring kProbe = platform::JoinPath(
    platform::DirName(kztest::SelfExecutable().wstring()), L"probe\\ProbeModule.dll");
#else
const std::wstring kProbe = platform::Utf8ToWide(KZ_PROBE_MODULE);
#endif

TEST(Module, LoadLookUpAndLocateByAddress) {
    platform::ModuleHandle module = platform::LoadModule(kProbe);
    ASSERT_NE(module, nullptr);
    // An export arrives as an untyped address, so the cast must match the probe's real signature.
    auto value = reinterpret_cast<int (*)()>(platform::GetModuleExport(module, "KzProbeValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(platform::GetModuleExport(module, "NoSuchExport"), nullptr);
    // This export returns an address inside the probe, which must lead back to the file it was
    // loaded from.
    auto address =
        reinterpret_cast<const void* (*)()>(platform::GetModuleExport(module, "KzProbeAddress"));
    EXPECT_EQ(platform::ModulePathOf(address()), kProbe);
    platform::UnloadModule(module);
}

TEST(Module, AlreadyLoadedModuleIsFoundByNameWithoutRegardToCaseAndCounted) {
    // The lookup must not load anything itself, so it finds nothing yet.
    EXPECT_EQ(platform::LoadAlreadyLoaded(L"ProbeModule.dll"), nullptr);
    platform::ModuleHandle first = platform::LoadModule(kProbe);
    ASSERT_NE(first, nullptr);
    platform::ModuleHandle again = platform::LoadAlreadyLoaded(L"PROBEMODULE.DLL");
    EXPECT_EQ(again, first);
    // Two counts are held now: one unload leaves it loaded, the second unloads it.
    platform::UnloadModule(first);
    EXPECT_TRUE(platform::IsModuleLoaded(kProbe));
    platform::UnloadModule(again);
    EXPECT_FALSE(platform::IsModuleLoaded(kProbe));
}

TEST(Module, HostExecutableAndMainProgramAddresses) {
    std::wstring exe = platform::HostExecutablePath();
    EXPECT_EQ(exe, platform::Utf8ToWide(kztest::SelfExecutable().string()));
    // Static, so that its address lies in the executable's image and not on the stack.
    static int insideTheExecutable = 0;
    EXPECT_EQ(platform::ModulePathOf(&insideTheExecutable), exe);
}

TEST(Module, MissingModuleFailsToLoad) {
    EXPECT_EQ(platform::LoadModule(L"/nonexistent/KzNothing.dll"), nullptr);
}

#if defined(_WIN32)

// The loader wants '\' where every other Win32 call takes '/' too.
TEST(ModuleWin32, APathWrittenWithSlashesNamesTheSameModule) {
    std::wstring slashed = kProbe;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    ASSERT_NE(slashed, kProbe);
    platform::ModuleHandle module = platform::LoadModule(slashed);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(platform::IsModuleLoaded(slashed));
    EXPECT_TRUE(platform::IsModuleLoaded(kProbe));
    platform::ModuleHandle again = platform::LoadModule(kProbe);
    EXPECT_EQ(again, module);
    platform::UnloadModule(again);
    platform::UnloadModule(module);
    EXPECT_FALSE(platform::IsModuleLoaded(slashed));
}

// A module whose path is longer than MAX_PATH is named whole, not cut at the first buffer.
TEST(ModuleWin32, AModuleOfAPathLongerThanMaxPathIsNamedWhole) {
    kztest::TempMachineRoot root;
    std::wstring folder = L"\\\\?\\" + platform::MachineRoot();
    while (folder.size() <= MAX_PATH + 40) {
        folder += L"\\a-folder-of-a-long-path";
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
    }
    const std::wstring copy = folder + L"\\ProbeModule.dll";
    ASSERT_TRUE(::CopyFileW(kProbe.c_str(), copy.c_str(), TRUE)) << ::GetLastError();
    platform::ModuleHandle module = platform::LoadModule(copy);
    ASSERT_NE(module, nullptr) << platform::GetLastError();
    const auto address = platform::GetModuleExportAs<const void* (*)()>(module, "KzProbeAddress")();
    const std::wstring path = platform::ModulePathOf(address);
    EXPECT_GT(path.size(), std::size_t{MAX_PATH});
    EXPECT_TRUE(path.ends_with(copy.substr(4))) << platform::WideToUtf8(path);
    platform::UnloadModule(module);
    ASSERT_TRUE(::DeleteFileW(copy.c_str()));
    while (folder.size() > 4 + platform::MachineRoot().size()) {
        ::RemoveDirectoryW(folder.c_str());
        folder.resize(folder.find_last_of(L'\\'));
    }
}

#endif

}  // namespace
