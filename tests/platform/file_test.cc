#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::File;
using platform::FileAccess;
using platform::FileDisposition;

class FileTest : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
    std::wstring Path(const std::wstring& name) {
        return platform::JoinPath(platform::MachineRoot(), name);
    }
};

TEST_F(FileTest, DispositionsCreateOpenAndTruncate) {
    std::wstring path = Path(L"a.bin");
    EXPECT_FALSE(File::Open(path, FileAccess::kRead, 0, FileDisposition::kOpenExisting).IsOpen());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    {
        File f = File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kCreateNew);
        ASSERT_TRUE(f.IsOpen());
        ASSERT_EQ(f.Write("hello", 5), 5u);
    }
    EXPECT_FALSE(File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kCreateNew).IsOpen());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    {
        File f = File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kOpenAlways);
        EXPECT_EQ(f.Size(), 5u);
        ASSERT_EQ(f.Seek(2, platform::SeekFrom::kBegin), 2u);
        EXPECT_TRUE(f.SetEnd());
        EXPECT_EQ(f.Size(), 2u);
        EXPECT_TRUE(f.Flush());
    }
    EXPECT_EQ(platform::ReadWholeFile(path), "he");
    EXPECT_TRUE(
        File::Open(path, FileAccess::kWrite, 0, FileDisposition::kTruncateExisting).IsOpen());
    EXPECT_EQ(platform::FileSize(path), 0u);

    struct stat st;
    ASSERT_EQ(::stat(platform::WideToUtf8(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "never readable or writable by others";
}

TEST_F(FileTest, NoLinksRefusesAPlantedSymbolicLink) {
    const std::wstring target = Path(L"target.bin");
    const std::wstring link = Path(L"link.bin");
    ASSERT_EQ(::symlink(platform::WideToUtf8(target).c_str(), platform::WideToUtf8(link).c_str()),
              0);
    EXPECT_FALSE(File::Open(link, FileAccess::kReadWrite, 0, FileDisposition::kOpenAlways,
                            platform::kFileNoLinks)
                     .IsOpen());
    EXPECT_FALSE(platform::FileExists(target));
    EXPECT_TRUE(File::Open(target, FileAccess::kReadWrite, 0, FileDisposition::kOpenAlways,
                           platform::kFileNoLinks)
                    .IsOpen());
}

TEST_F(FileTest, MoveReplacesTheTargetAndDirectoriesList) {
    ASSERT_TRUE(platform::CreateDirectories(Path(L"x/y/z")));
    EXPECT_FALSE(platform::CreateDirectory(Path(L"x/y")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"x/old"), "old"));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"x/new"), "new"));
    ASSERT_TRUE(platform::MoveFileReplace(Path(L"x/new"), Path(L"x/old")));
    EXPECT_EQ(platform::ReadWholeFile(Path(L"x/old")), "new");
    EXPECT_FALSE(platform::FileExists(Path(L"x/new")));
    auto names = platform::ListDirectory(Path(L"x"));
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::wstring>{L"old", L"y"}));
}

TEST_F(FileTest, MachinePlacesLieBelowTheRoot) {
    std::wstring root = platform::MachineRoot();
    EXPECT_EQ(root, platform::Utf8ToWide(root_.path().string()));
    EXPECT_EQ(platform::CommonAppDataDir(), root + L"/ProgramData");
    EXPECT_EQ(platform::RegistryDir(), root + L"/registry");
    EXPECT_EQ(platform::SystemDir(), root + L"/System32");
    EXPECT_EQ(platform::DriveRoot(L'Z'), root + L"/drives/Z/");
    EXPECT_EQ(platform::NativePath(L"plugins\\DataProtection\\VtVHD.dll"),
              L"plugins/DataProtection/VtVHD.dll");
    EXPECT_EQ(platform::JoinPath(L"/a/", L"b"), L"/a/b");
    EXPECT_EQ(platform::JoinPath(L"/a", L"b"), L"/a/b");
    EXPECT_EQ(platform::BaseName(L"/a/b.exe"), L"b.exe");
    EXPECT_EQ(platform::DirName(L"/a/b.exe"), L"/a");
}

}  // namespace
