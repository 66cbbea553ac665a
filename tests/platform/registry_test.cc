/*
 * Shows that a registry value is a plain file: the root and the parts of the key become folders,
 * the value's name becomes the file name, and the content is UTF-8 without a terminator. One test
 * writes a value and reads the file behind it; the other tries names that climb with ".." and
 * expects a refusal.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/machine.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::RegistryRoot;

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

}  // namespace
