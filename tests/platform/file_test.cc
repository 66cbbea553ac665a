#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/clock.h"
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

TEST_F(FileTest, MoveReplacesTheTargetAndDirectoriesList) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"x/y/z")));
    EXPECT_FALSE(platform::MakeDirectory(Path(L"x/y")));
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

TEST_F(FileTest, UniqueFilesArePrivateAndNewAndNoMoveReplacesAnything) {
    std::wstring first;
    std::wstring second;
    File a = File::CreateUnique(Path(L""), L".pending.", platform::kFileNormal, &first);
    File b = File::CreateUnique(Path(L""), L".pending.", platform::kFileWriteThrough, &second);
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    EXPECT_NE(first, second);
    EXPECT_TRUE(platform::BaseName(first).starts_with(L".pending."));
    struct stat st;
    ASSERT_EQ(::stat(platform::WideToUtf8(first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A dangling link counts as something at the target.
    ASSERT_EQ(::symlink("nowhere", platform::WideToUtf8(Path(L"link")).c_str()), 0);
    EXPECT_FALSE(platform::MoveFileNoReplace(first, Path(L"link")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    EXPECT_TRUE(platform::MoveFileNoReplace(first, Path(L"placed")));
    EXPECT_FALSE(platform::FileExists(first));
    EXPECT_FALSE(platform::MoveFileNoReplace(second, Path(L"placed")));
    EXPECT_TRUE(platform::FileExists(second));
    EXPECT_TRUE(platform::FlushDirectory(Path(L"")));
}

TEST_F(FileTest, RegularOnlyRefusesLinksFoldersAndPipesWithoutBlocking) {
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"file"), "x"));
    ASSERT_EQ(::symlink(platform::WideToUtf8(Path(L"file")).c_str(),
                        platform::WideToUtf8(Path(L"link")).c_str()),
              0);
    ASSERT_TRUE(platform::MakeDirectory(Path(L"folder")));
    ASSERT_EQ(::mkfifo(platform::WideToUtf8(Path(L"pipe")).c_str(), 0600), 0);
    auto open = [&](const wchar_t* name) {
        return File::Open(Path(name), FileAccess::kRead, 0, FileDisposition::kOpenExisting,
                          platform::kFileRegularOnly);
    };
    // The same through a path prepared ahead (what a crash filter opens).
    auto openPrepared = [&](const wchar_t* name) {
        return File::Open(platform::PreparedPath(Path(name)), FileAccess::kRead, 0,
                          FileDisposition::kOpenExisting, platform::kFileRegularOnly);
    };
    EXPECT_TRUE(open(L"file").IsOpen());
    EXPECT_TRUE(openPrepared(L"file").IsOpen());
    for (const wchar_t* refused : {L"link", L"folder", L"pipe"}) {
        EXPECT_FALSE(open(refused).IsOpen()) << platform::WideToUtf8(refused);
        EXPECT_FALSE(openPrepared(refused).IsOpen()) << platform::WideToUtf8(refused);
    }
    File created = File::Open(Path(L"new"), FileAccess::kWrite, 0, FileDisposition::kCreateNew,
                              platform::kFileRegularOnly | platform::kFilePrivate);
    ASSERT_TRUE(created.IsOpen());
    struct stat st;
    ASSERT_EQ(::stat(platform::WideToUtf8(Path(L"new")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, AttributesTellFilesFoldersLinksAndWhichPartIsMissing) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d")));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"d/f"), "f"));
    std::filesystem::create_symlink("f", platform::WideToUtf8(Path(L"d/link")));
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d/f")), platform::kAttributeArchive);
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d")), platform::kAttributeDirectory);
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d/link")), platform::kAttributeReparsePoint);
    const struct {
        const wchar_t* path;
        platform::ErrorCode error;
    } missing[] = {
        {L"d/none", platform::kErrorFileNotFound},
        {L"none/f", platform::kErrorPathNotFound},
        {L"d/f/x", platform::kErrorPathNotFound},
    };
    for (const auto& m : missing) {
        EXPECT_FALSE(platform::QueryFileAttributes(Path(m.path)));
        EXPECT_EQ(platform::GetLastError(), m.error) << m.path;
    }

    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10);
    std::filesystem::last_write_time(platform::WideToUtf8(Path(L"d/f")), old);
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d/sub")));
    auto entries = platform::ListDirectoryEntries(Path(L"d"));
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, L"f");
    EXPECT_EQ((*entries)[2].attributes, platform::kAttributeDirectory);
    const std::int64_t age = platform::FileTimeNow() - (*entries)[0].writeTime;
    EXPECT_GT(age, 9 * 36000000000LL);
    EXPECT_LT(age, 11 * 36000000000LL);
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
