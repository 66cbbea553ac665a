/*
 * Loads a small probe library and checks export lookup, the path found for an address, lookup by
 * name, and load counting. Every successful load or lookup of a loaded module takes a count, which
 * one unload gives back.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

const std::wstring kProbe = platform::Utf8ToWide(KZ_PROBE_MODULE);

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

}  // namespace
