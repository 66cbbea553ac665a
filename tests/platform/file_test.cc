#include "platform/file.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include "support/Process.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "FileChecks.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::File;
using platform::FileAccess;
using platform::FileDisposition;

// The system call whose failure the layer names.
#if defined(_WIN32)
constexpr const char* kRenameCall = "MoveFileExW";
constexpr const char* kLockCall = "LockFileEx";
#else
constexpr const char* kRenameCall = "rename";
constexpr const char* kLockCall = "fcntl";
#endif

// root_ gives the test a machine root of its own, and Path names a place below it, so files of one
// test do not meet those of another.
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

#if !defined(_WIN32)  // On Windows a new file takes the access its folder hands down.
    struct stat st;
    ASSERT_EQ(::stat(platform::WideToUtf8(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "never readable or writable by others";
#endif
}

TEST_F(FileTest, MoveReplacesTheTargetAndDirectoriesList) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"x/y/z")));
    // MakeDirectories creates missing parents, while MakeDirectory makes one folder and treats an
    // existing one as a failure.
    EXPECT_FALSE(platform::MakeDirectory(Path(L"x/y")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"x/old"), "old"));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"x/new"), "new"));
    ASSERT_TRUE(platform::MoveFileReplace(Path(L"x/new"), Path(L"x/old")));
    EXPECT_EQ(platform::ReadWholeFile(Path(L"x/old")), "new");
    EXPECT_FALSE(platform::FileExists(Path(L"x/new")));
    auto names = platform::ListDirectory(Path(L"x"));
    ASSERT_TRUE(names);
    // A directory lists its entries in no particular order, so they are sorted before the
    // comparison.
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
    kztest::ExpectOwnerOnly(first);

    EXPECT_TRUE(platform::MoveFileNoReplace(first, Path(L"placed")));
    EXPECT_FALSE(platform::FileExists(first));
    EXPECT_FALSE(platform::MoveFileNoReplace(second, Path(L"placed")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    EXPECT_TRUE(platform::FileExists(second));
    EXPECT_TRUE(platform::FlushDirectory(Path(L"")));

    // A dangling link counts as something at the target.
    KZ_MAKE_LINK_OR_SKIP(L"nowhere", Path(L"link"), false);
    EXPECT_FALSE(platform::MoveFileNoReplace(second, Path(L"link")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
}

TEST_F(FileTest, RegularOnlyRefusesLinksFoldersAndPipesWithoutBlocking) {
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"file"), "x"));
    ASSERT_TRUE(platform::MakeDirectory(Path(L"folder")));
#if defined(_WIN32)
    // A pipe's name on Windows: its server is this test, and nobody connects to it.
    const std::wstring pipe =
        L"\\\\.\\pipe\\kz-file-test-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE server = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                             512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
#else
    const std::wstring pipe = Path(L"pipe");
    ASSERT_EQ(::mkfifo(platform::WideToUtf8(pipe).c_str(), 0600), 0);
#endif
    auto open = [&](const std::wstring& path) {
        return File::Open(path, FileAccess::kRead, 0, FileDisposition::kOpenExisting,
                          platform::kFileRegularOnly);
    };
    // The same through a path prepared ahead (what a crash filter opens).
    auto openPrepared = [&](const std::wstring& path) {
        return File::Open(platform::PreparedPath(path), FileAccess::kRead, 0,
                          FileDisposition::kOpenExisting, platform::kFileRegularOnly);
    };
    EXPECT_TRUE(open(Path(L"file")).IsOpen());
    EXPECT_TRUE(openPrepared(Path(L"file")).IsOpen());
    for (const std::wstring& refused : {Path(L"folder"), pipe}) {
        EXPECT_FALSE(open(refused).IsOpen()) << platform::WideToUtf8(refused);
        EXPECT_FALSE(openPrepared(refused).IsOpen()) << platform::WideToUtf8(refused);
    }
#if defined(_WIN32)
    ::CloseHandle(server);
#endif
    File created = File::Open(Path(L"new"), FileAccess::kWrite, 0, FileDisposition::kCreateNew,
                              platform::kFileRegularOnly | platform::kFilePrivate);
    ASSERT_TRUE(created.IsOpen());
    kztest::ExpectOwnerOnly(Path(L"new"));

    KZ_MAKE_LINK_OR_SKIP(Path(L"file"), Path(L"link"), false);
    EXPECT_FALSE(open(Path(L"link")).IsOpen());
    EXPECT_FALSE(openPrepared(Path(L"link")).IsOpen());
}

TEST_F(FileTest, AttributesTellFilesFoldersLinksAndWhichPartIsMissing) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d")));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"d/f"), "f"));
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d/f")), platform::kAttributeArchive);
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d")), platform::kAttributeDirectory);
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
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, L"f");
    EXPECT_EQ((*entries)[1].attributes, platform::kAttributeDirectory);
    const std::int64_t age = platform::FileTimeNow() - (*entries)[0].writeTime;
    EXPECT_GT(age, 9 * 36000000000LL);
    EXPECT_LT(age, 11 * 36000000000LL);

    KZ_MAKE_LINK_OR_SKIP(L"f", Path(L"d/link"), false);
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d/link")), platform::kAttributeReparsePoint);
}

#if !defined(_WIN32)  // Windows has no creation mask: a new file's access is its folder's.
using kztest::ModeOf;

// A mode the call promises, whatever the umask, only on a file that the call creates.
TEST_F(FileTest, ExactModeIsGivenToCreatedFilesOnly) {
    const mode_t previous = ::umask(0077);
    const auto open = [&](const wchar_t* name, unsigned flags) {
        return File::Open(Path(name), FileAccess::kReadWrite, 0, FileDisposition::kOpenAlways,
                          flags)
            .IsOpen();
    };
    EXPECT_TRUE(open(L"masked", platform::kFileNormal));
    EXPECT_TRUE(open(L"exact", platform::kFileExactMode));
    EXPECT_TRUE(open(L"private", platform::kFileExactMode | platform::kFilePrivate));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"found"), "x"));
    ASSERT_EQ(::chmod(platform::WideToUtf8(Path(L"found")).c_str(), 0604), 0);
    EXPECT_TRUE(open(L"found", platform::kFileExactMode));
    ::umask(previous);
    EXPECT_EQ(ModeOf(Path(L"masked")), 0600u);
    EXPECT_EQ(ModeOf(Path(L"exact")), 0660u);
    EXPECT_EQ(ModeOf(Path(L"private")), 0600u);
    EXPECT_EQ(ModeOf(Path(L"found")), 0604u);
}
#endif

// A failed whole replacement leaves neither its draft nor a wrong reason behind.
TEST_F(FileTest, ReplacingAFileWholeSaysWhichStepFailed) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d/folder/inside")));
    ASSERT_TRUE(platform::ReplaceWholeFile(Path(L"d/value"), "v", platform::kFileNormal));
    platform::ReplaceStep step = platform::ReplaceStep::kCreate;
    EXPECT_FALSE(
        platform::ReplaceWholeFile(Path(L"d/folder"), "x", platform::kFileNormal, L".", &step));
    EXPECT_EQ(step, platform::ReplaceStep::kMove);
    EXPECT_EQ(platform::GetLastErrorContext().call, kRenameCall);
    auto names = platform::ListDirectory(Path(L"d"));
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::wstring>{L"folder", L"value"})) << "no draft left";
    EXPECT_FALSE(
        platform::ReplaceWholeFile(Path(L"missing/value"), "x", platform::kFileNormal, L"", &step));
    EXPECT_EQ(step, platform::ReplaceStep::kCreate);
#if defined(_WIN32)
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
#else
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
#endif
}

// A whole replacement takes the place of a link without writing through it.
TEST_F(FileTest, ReplacingAFileWholeReplacesALink) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d")));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"outside"), "outside"));
    const std::wstring value = Path(L"d/value");
    KZ_MAKE_LINK_OR_SKIP(Path(L"outside"), value, false);
#if !defined(_WIN32)  // The modes whatever the creation mask; Windows has no such mask.
    const mode_t previous = ::umask(0077);
#endif
    EXPECT_TRUE(platform::ReplaceWholeFile(value, "new", platform::kFileGroupShared, L"."));
#if !defined(_WIN32)
    ::umask(previous);
    EXPECT_EQ(kztest::ModeOf(value), 0660u);
#endif
    EXPECT_EQ(platform::ReadWholeFile(value, platform::kFileRegularOnly), "new");
    EXPECT_EQ(platform::ReadWholeFile(Path(L"outside")), "outside");
    EXPECT_TRUE(platform::ReplaceWholeFile(value, "", platform::kFileWriteThrough));
    EXPECT_EQ(platform::ReadWholeFile(value), "");
    kztest::ExpectOwnerOnly(value);
}

// The same file under every name and handle, another behind a link, and what the size is.
TEST_F(FileTest, InfoNamesTheFileItselfAndSetSizeKeepsThePosition) {
    // Shared for deletion, which a rename of an open file needs where sharing modes hold.
    File file = File::Open(Path(L"a"), FileAccess::kReadWrite, platform::kShareDelete,
                           FileDisposition::kCreateNew);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.Write("abcdef", 6), 6u);
    std::filesystem::create_hard_link(Path(L"a"), Path(L"hard"));
    const auto held = file.Info();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size, 6u);
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"a")).value()));
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"hard")).value()));
    ASSERT_TRUE(platform::MoveFileReplace(Path(L"a"), Path(L"b")));
    EXPECT_FALSE(platform::PathInfo(Path(L"a")));
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"b")).value()));

    EXPECT_TRUE(file.SetSize(2));
    EXPECT_EQ(file.Info()->size, 2u);
    EXPECT_EQ(file.Seek(0, platform::SeekFrom::kCurrent), 6u);

    KZ_MAKE_LINK_OR_SKIP(L"b", Path(L"soft"), false);
    EXPECT_FALSE(platform::IsSameFile(*held, platform::PathInfo(Path(L"soft")).value()));
}

// The target's old file stays readable through *replaced; a link there is replaced, never
// followed, and opens nothing.
TEST_F(FileTest, DeferredMoveReplacesTheTargetAndHandsOverWhatItReplaced) {
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"old"), "old"));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"new"), "new"));
    File replaced;
    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"new"), Path(L"old"), &replaced));
    EXPECT_EQ(platform::ReadWholeFile(Path(L"old")), "new");
    EXPECT_FALSE(platform::FileExists(Path(L"new")));
    ASSERT_TRUE(replaced.IsOpen());
    char text[4] = {};
    EXPECT_EQ(replaced.Read(text, 3), 3u);
    EXPECT_STREQ(text, "old");

    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"old"), Path(L"missing"), &replaced));
    EXPECT_FALSE(replaced.IsOpen());
    EXPECT_EQ(platform::ReadWholeFile(Path(L"missing")), "new");

    ASSERT_TRUE(platform::WriteWholeFile(Path(L"victim"), "victim"));
    KZ_MAKE_LINK_OR_SKIP(Path(L"victim"), Path(L"link"), false);
    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"missing"), Path(L"link"), &replaced));
    EXPECT_FALSE(replaced.IsOpen());
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"link")), platform::kAttributeArchive);
    EXPECT_EQ(platform::ReadWholeFile(Path(L"victim")), "victim");
    EXPECT_EQ(platform::ReadWholeFile(Path(L"link")), "new");
}

// kOpenAlways lets the first caller create the file and later ones open it, and the share flags
// admit several at once, so that in these tests only Lock decides who has to wait.
File OpenShared(const std::wstring& path) {
    return File::Open(path, FileAccess::kReadWrite, platform::kShareRead | platform::kShareWrite,
                      FileDisposition::kOpenAlways);
}

// argv: the path to lock, and a file to create once the lock is held.
KZ_TEST_CHILD(hold_file_lock) {
    if (argc != 2)
        return 2;
    File file = OpenShared(platform::Utf8ToWide(argv[0]));
    if (!file.IsOpen() || !file.Lock(0))
        return 3;
    std::ofstream(argv[1]).put('1');
    for (;;)
        platform::SleepMs(1000);
}

// The lock belongs to the File: a second File of the same process waits for it, and it goes
// with Unlock and Close.
TEST_F(FileTest, LockExcludesEveryOtherFileUntilUnlockOrClose) {
    File first = OpenShared(Path(L"locked"));
    File second = OpenShared(Path(L"locked"));
    ASSERT_TRUE(first.Lock(0));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.Lock(50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout) << "busy, not refused";
    EXPECT_EQ(platform::GetLastErrorContext().call, kLockCall);
    first.Unlock();
    ASSERT_TRUE(second.Lock(0));
    EXPECT_FALSE(first.Lock(0));
    second.Close();
    EXPECT_TRUE(first.Lock(0));
}

// A holder that is killed leaves no lock behind.
TEST_F(FileTest, LockGoesWithAKilledHolder) {
    const std::wstring path = Path(L"locked");
    const std::string ready = platform::WideToUtf8(Path(L"ready"));
    const int holder = kztest::StartChild("hold_file_lock", {platform::WideToUtf8(path), ready});
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
        platform::SleepMs(10);
    ASSERT_TRUE(std::filesystem::exists(ready));
    File waiter = OpenShared(path);
    EXPECT_FALSE(waiter.Lock(20));
#if defined(_WIN32)
    ASSERT_TRUE(kztest::KillProgram(holder));
    EXPECT_EQ(kztest::WaitChild(holder), kztest::kKilledExitCode);
#else
    ::kill(holder, SIGKILL);
    EXPECT_EQ(kztest::WaitChild(holder), 128 + SIGKILL);
#endif
    EXPECT_TRUE(waiter.Lock(10000));
}

File OpenAppending(const std::wstring& path) {
    return File::Open(path, FileAccess::kReadWrite, platform::kShareRead | platform::kShareWrite,
                      FileDisposition::kOpenAlways, platform::kFileAppend);
}

// Records of one writer: its letter, repeated.
constexpr std::size_t kRecordSize = 16;
constexpr int kRecordsPerWriter = 20000;

// argv: the path to append to, and the letter to fill the records with.
KZ_TEST_CHILD(append_records) {
    if (argc != 2)
        return 2;
    File file = OpenAppending(platform::Utf8ToWide(argv[0]));
    const std::string record(kRecordSize, argv[1][0]);
    for (int i = 0; i < kRecordsPerWriter; ++i) {
        if (file.Write(record.data(), record.size()) != kRecordSize)
            return 3;
    }
    return 0;
}

// Every write of an appending File lands at the end, wherever its position is and whatever
// another handle wrote; reads still follow the position.
TEST_F(FileTest, AppendingWritesGoToTheEndPastAnotherHandlesWrites) {
    File first = OpenAppending(Path(L"log"));
    File second = OpenAppending(Path(L"log"));
    ASSERT_TRUE(first.IsOpen());
    ASSERT_TRUE(second.IsOpen());
    ASSERT_EQ(first.Write("aaaa", 4), 4u);
    ASSERT_EQ(second.Write("bb", 2), 2u);
    ASSERT_EQ(first.Seek(0, platform::SeekFrom::kBegin), 0u);
    ASSERT_EQ(first.Write("c", 1), 1u);
    EXPECT_EQ(platform::ReadWholeFile(Path(L"log")), "aaaabbc");
    ASSERT_EQ(first.Seek(1, platform::SeekFrom::kBegin), 1u);
    char text[3] = {};
    EXPECT_EQ(first.Read(text, 2), 2u);
    EXPECT_STREQ(text, "aa");
    ASSERT_EQ(first.Seek(4, platform::SeekFrom::kBegin), 4u);
    EXPECT_TRUE(first.SetEnd());
    EXPECT_TRUE(second.SetSize(2));
    EXPECT_EQ(platform::ReadWholeFile(Path(L"log")), "aa");
}

// Two processes appending at once lose none of each other's records.
TEST_F(FileTest, AppendingProcessesKeepEveryRecord) {
    const std::string path = platform::WideToUtf8(Path(L"log"));
    const int a = kztest::StartChild("append_records", {path, "a"});
    const int b = kztest::StartChild("append_records", {path, "b"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(kztest::WaitChild(a), 0);
    EXPECT_EQ(kztest::WaitChild(b), 0);
    const std::optional<std::string> bytes = platform::ReadWholeFile(Path(L"log"));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2 * kRecordsPerWriter * kRecordSize);
    for (std::size_t at = 0; at < bytes->size(); at += kRecordSize) {
        const std::string record = bytes->substr(at, kRecordSize);
        ASSERT_EQ(record, std::string(kRecordSize, record[0])) << "at " << at;
    }
}

// The lock excludes other locks only: other Files read and write the file meanwhile, as they do
// where locks are advisory.
TEST_F(FileTest, LockLeavesOtherFilesReadingAndWriting) {
    File holder = OpenShared(Path(L"locked"));
    File other = OpenShared(Path(L"locked"));
    ASSERT_TRUE(holder.Lock(0));
    EXPECT_EQ(other.Write("abc", 3), 3u);
    ASSERT_EQ(other.Seek(0, platform::SeekFrom::kBegin), 0u);
    char text[4] = {};
    EXPECT_EQ(other.Read(text, 3), 3u);
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(other.SetSize(1));
}

#if defined(_WIN32)
// The sharing modes are the system's: a handle that shares nothing keeps every other open out,
// and one that shares reading lets readers in but no writer.
TEST_F(FileTest, SharingModesRefuseWhatTheHolderDoesNotShare) {
    const struct {
        unsigned held;
        FileAccess second;
        bool opens;
    } cases[] = {
        {platform::kShareNone, FileAccess::kRead, false},
        {platform::kShareNone, FileAccess::kWrite, false},
        {platform::kShareRead, FileAccess::kRead, true},
        {platform::kShareRead, FileAccess::kWrite, false},
        {platform::kShareRead | platform::kShareWrite, FileAccess::kReadWrite, true},
    };
    for (const auto& c : cases) {
        File holder =
            File::Open(Path(L"held"), FileAccess::kReadWrite, c.held, FileDisposition::kOpenAlways);
        ASSERT_TRUE(holder.IsOpen());
        File second =
            File::Open(Path(L"held"), c.second, platform::kShareRead | platform::kShareWrite,
                       FileDisposition::kOpenExisting);
        EXPECT_EQ(second.IsOpen(), c.opens) << c.held << " " << static_cast<int>(c.second);
        if (!c.opens) {
            EXPECT_EQ(platform::GetLastError(),
                      static_cast<platform::ErrorCode>(ERROR_SHARING_VIOLATION));
        }
    }
}
#endif

#if !defined(_WIN32)  // The Windows places and separators are the machine facility's to test.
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
#endif

}  // namespace
