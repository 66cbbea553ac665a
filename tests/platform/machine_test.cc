#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/machine_id.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

#if defined(_WIN32)
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <shlobj.h>
#endif

namespace {

// KZ_ROOT as a test sets it (unset for nullptr), the earlier value put back afterwards.
class RootVariable {
  public:
    explicit RootVariable(const char* value) {
        if (const char* old = std::getenv(platform::kMachineRootVariable))
            previous_ = old;
        Set(value);
    }
    ~RootVariable() { Set(previous_ ? previous_->c_str() : nullptr); }
    RootVariable(const RootVariable&) = delete;
    RootVariable& operator=(const RootVariable&) = delete;

  private:
    static void Set(const char* value) {
        if (value)
            kztest::SetEnv(platform::kMachineRootVariable, value);
        else
            kztest::UnsetEnv(platform::kMachineRootVariable);
    }

    std::optional<std::string> previous_;
};

TEST(MachineRoot, TrailingSeparatorsAreCutButARootKeepsItsOwn) {
    struct Case {
        const char* variable;
        std::wstring root;
    };
    const std::vector<Case> cases = {
#if defined(_WIN32)
        {"D:\\kz\\", L"D:\\kz"},
        {"D:/kz//", L"D:\\kz"},
        // "D:" alone would name the drive's current folder.
        {"D:\\", L"D:\\"},
        {"D:/", L"D:\\"},
#else
        {"/srv/kz/", L"/srv/kz"},
        {"/srv/kz//", L"/srv/kz"},
        {"/", L"/"},
#endif
        {"", platform::kDefaultMachineRoot},
        {nullptr, platform::kDefaultMachineRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        RootVariable variable(c.variable);
        EXPECT_EQ(platform::MachineRoot(), c.root);
    }
}

TEST(MachineRoot, ATestsRootHoldsEveryPlaceBelowIt) {
    kztest::TempMachineRoot temp;
    const std::wstring root = platform::MachineRoot();
    const std::wstring separator(1, platform::kPathSeparator);
    const std::vector<std::pair<std::wstring, std::wstring>> places = {
        {platform::CommonAppDataDir(), root + separator + L"ProgramData"},
        {platform::RegistryDir(), root + separator + L"registry"},
        {platform::SystemDir(), root + separator + L"System32"},
        {platform::TempDir(), root + separator + L"temp"},
        {platform::RunDir(), root + separator + L"run"},
        {platform::DriveRoot(L'Z'), root + separator + L"drives" + separator + L"Z" + separator},
    };
    for (const auto& [place, expected] : places)
        EXPECT_EQ(place, expected);
}

// GetComputerNameW's contract, which the device identity's caller relies on to size its buffer.
TEST(ComputerName, ReadKeepsTheSystemsBufferContract) {
    const std::wstring name = platform::ComputerName();
    ASSERT_FALSE(name.empty());
    const auto needed = static_cast<std::uint32_t>(name.size() + 1);

    std::uint32_t size = 0;
    EXPECT_FALSE(platform::ReadComputerName(nullptr, &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorBufferOverflow);
    EXPECT_EQ(size, needed);

    std::vector<wchar_t> buffer(needed + 8, L'#');
    size = needed - 1;
    EXPECT_FALSE(platform::ReadComputerName(buffer.data(), &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorBufferOverflow);
    EXPECT_EQ(size, needed);

    size = needed;
    ASSERT_TRUE(platform::ReadComputerName(buffer.data(), &size));
    EXPECT_EQ(size, needed - 1);
    EXPECT_EQ(std::wstring(buffer.data()), name);

    EXPECT_FALSE(platform::ReadComputerName(buffer.data(), nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
    // Room for the name but no buffer to hold it.
    size = needed + 8;
    EXPECT_FALSE(platform::ReadComputerName(nullptr, &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

// A file named from the root is found without a folder to start from; one named from a folder
// is not.
TEST(MachinePaths, AbsoluteIsWhatNeedsNoStartingFolder) {
    kztest::TempMachineRoot root;
    EXPECT_TRUE(platform::IsAbsolutePath(platform::JoinPath(platform::MachineRoot(), L"ca.pem")));
    EXPECT_FALSE(platform::IsAbsolutePath(platform::NativePath(L"certs\\ca.pem")));
    EXPECT_FALSE(platform::IsAbsolutePath(L""));
}

#if defined(_WIN32)

// With the default root, however it is written, the places are the system's.
TEST(MachineRootWin32, TheDefaultRootsPlacesAreTheSystemsOwn) {
    wchar_t appData[MAX_PATH] = {};
    ASSERT_EQ(
        ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData),
        S_OK);
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD tempLength = ::GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(tempLength, 1u);
    ASSERT_EQ(temp[tempLength - 1], L'\\');
    temp[tempLength - 1] = L'\0';

    for (const char* variable : {static_cast<const char*>(nullptr), "c:/", "C:\\"}) {
        SCOPED_TRACE(variable ? variable : "(unset)");
        RootVariable root(variable);
        EXPECT_EQ(platform::CommonAppDataDir(), appData);
        EXPECT_EQ(platform::SystemDir(), system);
        EXPECT_EQ(platform::TempDir(), temp);
        EXPECT_EQ(platform::DriveRoot(L'Z'), L"Z:\\");
        EXPECT_EQ(platform::RunDir(), std::wstring(appData) + L"\\KzSPA\\run");
    }
}

TEST(MachinePathsWin32, SlashesSeparateAsWin32TakesThem) {
    EXPECT_EQ(platform::BaseName(L"C:\\a/b.exe"), L"b.exe");
    EXPECT_EQ(platform::DirName(L"C:\\a/b.exe"), L"C:\\a");
    EXPECT_EQ(platform::DirName(L"C:\\b.exe"), L"C:\\");
    EXPECT_EQ(platform::DirName(L"C:/b.exe"), L"C:/");
    EXPECT_EQ(platform::JoinPath(L"C:\\a/", L"/b"), L"C:\\a/b");
    EXPECT_EQ(platform::JoinPath(L"C:\\a", L"\\b"), L"C:\\a\\b");
    EXPECT_EQ(platform::NativePath(L"plugins/DataProtection\\VtVHD.dll"),
              L"plugins\\DataProtection\\VtVHD.dll");
}

TEST(MachinePathsWin32, AbsolutePathsNameADriveOrAShare) {
    for (const wchar_t* path : {L"C:\\a\\ca.pem", L"c:/ca.pem", L"\\\\server\\share\\ca.pem"}) {
        SCOPED_TRACE(platform::WideToUtf8(path));
        EXPECT_TRUE(platform::IsAbsolutePath(path));
    }
    for (const wchar_t* path : {L"certs\\ca.pem", L"\\ca.pem", L"C:ca.pem", L"", L"C:"}) {
        SCOPED_TRACE(platform::WideToUtf8(path));
        EXPECT_FALSE(platform::IsAbsolutePath(path));
    }
}

// The identifier is setup's MachineGuid of the 64-bit view, where a 64-bit Windows keeps it.
TEST(MachineIdWin32, IsTheMachineGuidOfThe64BitView) {
    wchar_t guid[64] = {};
    DWORD bytes = sizeof guid;
    ASSERT_EQ(
        ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &bytes),
        ERROR_SUCCESS);
    EXPECT_EQ(platform::ReadMachineId(), platform::WideToUtf8(guid));
}

#endif

}  // namespace
