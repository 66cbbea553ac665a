/*
 * Exercises the file layer against a real folder: opening, moving, replacing and listing files,
 * their attributes and modes, and locks between File objects and processes. The tests act through
 * the platform calls and then look at the result by a second way, often stat, lstat or a fresh
 * read, so that a wrong report cannot confirm itself. Failures are checked through the last error,
 * which has to be read before another platform call may change it. Links get special attention,
 * since several calls must act on the link and leave its target alone.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::File;
using platform::FileAccess;
using platform::FileDisposition;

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
        // The scope closes the file, so the next open starts from the stored content and not from
        // a handle still in use.
        File f = File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kCreateNew);
        ASSERT_TRUE(f.IsOpen());
        ASSERT_EQ(f.Write("hello", 5), 5u);
    }
    EXPECT_FALSE(File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kCreateNew).IsOpen());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    {
        File f = File::Open(path, FileAccess::kReadWrite, 0, FileDisposition::kOpenAlways);
        EXPECT_EQ(f.Size(), 5u);
        // SetEnd cuts at the current position: from "hello" with the position at 2, "he" remains.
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
    // Masks the bits for others alone; the group's bits are left unchecked here because they
    // depend on the umask.
    EXPECT_EQ(st.st_mode & 0007, 0u) << "never readable or writable by others";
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
    // The name is chosen by the call, from the folder and the prefix, and comes back through the
    // last argument.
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
    // The refused move must leave the source in place, as the next move uses the same file again.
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
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here
    // instead of failing.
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
    // The flag must not get in the way of creating a file; together with kFilePrivate the new file
    // gets 0600.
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
    // The link is reported as itself, not with the attributes of the file it points to.
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"d/link")), platform::kAttributeReparsePoint);
    // A missing last part gives "file not found"; a parent that is missing or is no folder gives
    // "path not found". In d/f/x the parent f exists but is a regular file.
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
    // Sorted by name these are f, link and sub, which is why index 0 is the file and index 2 the
    // folder.
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, L"f");
    EXPECT_EQ((*entries)[2].attributes, platform::kAttributeDirectory);
    // File times count in units of 100 ns, so an hour is 3600 * 10000000 = 36000000000. The file
    // was dated 10 hours back, and the bounds of 9 and 11 leave room for rounding and a slow run.
    const std::int64_t age = platform::FileTimeNow() - (*entries)[0].writeTime;
    EXPECT_GT(age, 9 * 36000000000LL);
    EXPECT_LT(age, 11 * 36000000000LL);
}

// Uses lstat, so a link would show its own mode and not that of its target. If the call fails, the
// zeroed struct yields mode 0.
mode_t ModeOf(const std::wstring& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(platform::WideToUtf8(path).c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A mode the call promises, whatever the umask, only on a file that the call creates.
TEST_F(FileTest, ExactModeIsGivenToCreatedFilesOnly) {
    // This mask strips the bits of group and others: 0660 becomes 0600 for "masked", while "exact"
    // must still come out as 0660. The umask belongs to the whole process, so it is put back
    // before the modes are checked.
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
    // None of the modes given to the new files here is 0604, so finding it afterwards shows that
    // the open left the existing file's mode alone.
    ASSERT_EQ(::chmod(platform::WideToUtf8(Path(L"found")).c_str(), 0604), 0);
    EXPECT_TRUE(open(L"found", platform::kFileExactMode));
    ::umask(previous);
    EXPECT_EQ(ModeOf(Path(L"masked")), 0600u);
    EXPECT_EQ(ModeOf(Path(L"exact")), 0660u);
    EXPECT_EQ(ModeOf(Path(L"private")), 0600u);
    EXPECT_EQ(ModeOf(Path(L"found")), 0604u);
}

// A whole replacement takes the place of a link without writing through it, and a failed one
// leaves neither its draft nor a wrong reason behind.
TEST_F(FileTest, ReplacingAFileWholeReplacesALinkAndSaysWhichStepFailed) {
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d")));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"outside"), "outside"));
    const std::wstring value = Path(L"d/value");
    ASSERT_EQ(::symlink(platform::WideToUtf8(Path(L"outside")).c_str(),
                        platform::WideToUtf8(value).c_str()),
              0);
    // Under this mask a file created with 0660 would end up as 0600, so the 0660 checked below
    // shows that the group's access was set in spite of the umask.
    const mode_t previous = ::umask(0077);
    EXPECT_TRUE(platform::ReplaceWholeFile(value, "new", platform::kFileGroupShared, L"."));
    ::umask(previous);
    EXPECT_EQ(platform::ReadWholeFile(value, platform::kFileRegularOnly), "new");
    EXPECT_EQ(ModeOf(value), 0660u);
    EXPECT_EQ(platform::ReadWholeFile(Path(L"outside")), "outside");
    // Empty content is a valid replacement and not an error. The mode falls from 0660 to 0600, so
    // it follows the flags of this call and not the file that was there.
    EXPECT_TRUE(platform::ReplaceWholeFile(value, "", platform::kFileWriteThrough));
    EXPECT_EQ(platform::ReadWholeFile(value), "");
    EXPECT_EQ(ModeOf(value), 0600u);

    // A regular file cannot be renamed onto a folder, so the draft is written first and the
    // failure comes at the last step, when there is a draft to clean up.
    ASSERT_TRUE(platform::MakeDirectories(Path(L"d/folder/inside")));
    // Starts at a value other than the expected kMove, so the call must have set it. The second
    // failure then expects kCreate while the variable still holds kMove, which proves the same
    // again.
    platform::ReplaceStep step = platform::ReplaceStep::kCreate;
    EXPECT_FALSE(
        platform::ReplaceWholeFile(Path(L"d/folder"), "x", platform::kFileNormal, L".", &step));
    EXPECT_EQ(step, platform::ReplaceStep::kMove);
    EXPECT_EQ(platform::GetLastErrorContext().call, "rename");
    auto names = platform::ListDirectory(Path(L"d"));
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::wstring>{L"folder", L"value"})) << "no draft left";
    EXPECT_FALSE(
        platform::ReplaceWholeFile(Path(L"missing/value"), "x", platform::kFileNormal, L"", &step));
    EXPECT_EQ(step, platform::ReplaceStep::kCreate);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

// The same file under every name and handle, another behind a link, and what the size is.
TEST_F(FileTest, InfoNamesTheFileItselfAndSetSizeKeepsThePosition) {
    File file = File::Open(Path(L"a"), FileAccess::kReadWrite, 0, FileDisposition::kCreateNew);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.Write("abcdef", 6), 6u);
    ASSERT_EQ(::link(platform::WideToUtf8(Path(L"a")).c_str(),
                     platform::WideToUtf8(Path(L"hard")).c_str()),
              0);
    std::filesystem::create_symlink("a", platform::WideToUtf8(Path(L"soft")));
    // Taken once through the open handle and compared with every path below, including after the
    // rename, because the identity belongs to the file and not to its name.
    const auto held = file.Info();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size, 6u);
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"a")).value()));
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"hard")).value()));
    // PathInfo describes the soft link itself, which is a file of its own, whereas the hard link
    // above is a second name for the same file.
    EXPECT_FALSE(platform::IsSameFile(*held, platform::PathInfo(Path(L"soft")).value()));
    ASSERT_TRUE(platform::MoveFileReplace(Path(L"a"), Path(L"b")));
    EXPECT_FALSE(platform::PathInfo(Path(L"a")));
    EXPECT_TRUE(platform::IsSameFile(*held, platform::PathInfo(Path(L"b")).value()));

    EXPECT_TRUE(file.SetSize(2));
    EXPECT_EQ(file.Info()->size, 2u);
    // The write of 6 bytes left the position at 6. Cutting the file to 2 does not move it, so it
    // now lies beyond the end, and a caller that goes on writing has to seek first.
    EXPECT_EQ(file.Seek(0, platform::SeekFrom::kCurrent), 6u);
}

// The target's old file stays readable through *replaced; a link there is replaced, never
// followed, and opens nothing.
TEST_F(FileTest, DeferredMoveReplacesTheTargetAndHandsOverWhatItReplaced) {
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"old"), "old"));
    ASSERT_TRUE(platform::WriteWholeFile(Path(L"new"), "new"));
    File replaced;
    // The old file loses its name in this move, but the handle in replaced keeps its content
    // readable.
    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"new"), Path(L"old"), &replaced));
    EXPECT_EQ(platform::ReadWholeFile(Path(L"old")), "new");
    EXPECT_FALSE(platform::FileExists(Path(L"new")));
    ASSERT_TRUE(replaced.IsOpen());
    // One byte more than is read, and zeroed, so the text is terminated for the comparison.
    char text[4] = {};
    EXPECT_EQ(replaced.Read(text, 3), 3u);
    EXPECT_STREQ(text, "old");

    ASSERT_TRUE(platform::WriteWholeFile(Path(L"victim"), "victim"));
    std::filesystem::create_symlink(platform::WideToUtf8(Path(L"victim")),
                                    platform::WideToUtf8(Path(L"link")));
    // replaced still holds the file from the first move. That it is closed afterwards shows that
    // the call resets it when it has nothing to hand over.
    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"old"), Path(L"link"), &replaced));
    EXPECT_FALSE(replaced.IsOpen());
    EXPECT_EQ(platform::QueryFileAttributes(Path(L"link")), platform::kAttributeArchive);
    EXPECT_EQ(platform::ReadWholeFile(Path(L"victim")), "victim");

    // With nothing at the target the move still succeeds, and again no old file is handed over.
    // The content "new" has by now travelled from new to old, to link and to missing.
    ASSERT_TRUE(platform::MoveFileReplaceDeferred(Path(L"link"), Path(L"missing"), &replaced));
    EXPECT_FALSE(replaced.IsOpen());
    EXPECT_EQ(platform::ReadWholeFile(Path(L"missing")), "new");
}

// kOpenAlways lets the first caller create the file and later ones open it, and the share flags
// admit several at once, so that in these tests only Lock decides who has to wait.
File OpenShared(const std::wstring& path) {
    return File::Open(path, FileAccess::kReadWrite, platform::kShareRead | platform::kShareWrite,
                      FileDisposition::kOpenAlways);
}

// argv: the path to lock, and a file to create once the lock is held.
KZ_TEST_CHILD(hold_file_lock) {
    // Distinct exit codes tell wrong arguments (2) from a failed open or lock (3).
    if (argc != 2)
        return 2;
    File file = OpenShared(platform::Utf8ToWide(argv[0]));
    if (!file.IsOpen() || !file.Lock(0))
        return 3;
    // Written after the lock is held, so the parent can take the existence of this file as the
    // sign to go on.
    std::ofstream(argv[1]).put('1');
    // pause returns after a handled signal; the loop keeps the process, and with it the lock,
    // until it is killed.
    for (;;)
        ::pause();
}

// The lock belongs to the File: a second File of the same process waits for it, and it goes
// with Unlock and Close.
TEST_F(FileTest, LockExcludesEveryOtherFileUntilUnlockOrClose) {
    File first = OpenShared(Path(L"locked"));
    File second = OpenShared(Path(L"locked"));
    ASSERT_TRUE(first.Lock(0));
    const auto started = std::chrono::steady_clock::now();
    // Two File objects in one process exclude each other here, which classic per-process record
    // locks would not do.
    EXPECT_FALSE(second.Lock(50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout) << "busy, not refused";
    EXPECT_EQ(platform::GetLastErrorContext().call, "fcntl");
    first.Unlock();
    ASSERT_TRUE(second.Lock(0));
    // The roles are now swapped: second holds the lock, and its Close, without an Unlock, must be
    // enough to let first have it again.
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
    // Polls for up to 60 seconds (6000 times 10 ms) and then lets the assertion below report a
    // holder that did not get ready.
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
        platform::SleepMs(10);
    ASSERT_TRUE(std::filesystem::exists(ready));
    File waiter = OpenShared(path);
    // Shows that the holder really has the lock; otherwise the success after the kill would prove
    // nothing.
    EXPECT_FALSE(waiter.Lock(20));
    ::kill(holder, SIGKILL);
    EXPECT_EQ(kztest::WaitChild(holder), 128 + SIGKILL);
    // The wait of up to 10 seconds allows for a release that is not visible at once.
    EXPECT_TRUE(waiter.Lock(10000));
}

TEST_F(FileTest, MachinePlacesLieBelowTheRoot) {
    std::wstring root = platform::MachineRoot();
    EXPECT_EQ(root, platform::Utf8ToWide(root_.path().string()));
    EXPECT_EQ(platform::CommonAppDataDir(), root + L"/ProgramData");
    EXPECT_EQ(platform::RegistryDir(), root + L"/registry");
    EXPECT_EQ(platform::SystemDir(), root + L"/System32");
    // The root of a drive ends in a slash, unlike the folders above.
    EXPECT_EQ(platform::DriveRoot(L'Z'), root + L"/drives/Z/");
    // Backslashes turn into slashes, while the letter case stays as it was given.
    EXPECT_EQ(platform::NativePath(L"plugins\\DataProtection\\VtVHD.dll"),
              L"plugins/DataProtection/VtVHD.dll");
    // JoinPath puts exactly one slash between the parts, whether or not the first one already ends
    // in it.
    EXPECT_EQ(platform::JoinPath(L"/a/", L"b"), L"/a/b");
    EXPECT_EQ(platform::JoinPath(L"/a", L"b"), L"/a/b");
    EXPECT_EQ(platform::BaseName(L"/a/b.exe"), L"b.exe");
    EXPECT_EQ(platform::DirName(L"/a/b.exe"), L"/a");
}

}  // namespace
