// Files on POSIX: new files get mode 0660 and new folders 0770 (owner and the machine root's
// group); sharing modes are not enforced.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_common.h"
#include "platform/machine.h"
#include "platform/posix/byte_locks.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/directory_stream.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

// Wraps POSIX descriptors and path calls in the program's wide-string file interface. A path goes
// through Native to UTF-8. Opens by access and disposition pass through OpenFlags and OpenNative,
// which checks the descriptor it got rather than the path, and the descriptor then goes to
// posix::Adopt. Failed calls generally give an empty value, false or an unopened File, with the
// last error set from errno by posix::RecordErrno, so that call has to come before any other that
// could change errno. Files from CreateUnique and the cleanup in RemoveUnheldDrafts meet through a
// lock over the whole file: a draft that is still locked stays.
constexpr mode_t kFileMode = 0660;
constexpr mode_t kGroupReadableFileMode = 0640;
// CreateUnique also creates with this mode and widens afterwards, so the group gets no access
// before the file's group and final mode are set.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kDirectoryMode = 0770;
// A umask can only take bits away, and this mode has none for group or others, so a folder made
// with it needs no later chmod.
constexpr mode_t kPrivateDirectoryMode = 0700;
// How often an open that notes whether it creates the file retries when another process
// removes or creates the file between its two attempts.
constexpr int kCreateOrOpenAttempts = 16;

// A lock's length that reaches to the end of the file, however long it grows.
constexpr off_t kWholeFile = 0;
// Non-blocking, so that a pipe planted at the path cannot hold the open; a regular file ignores
// the flag.
constexpr int kRegularOnlyOpenFlags = O_NOFOLLOW | O_NONBLOCK;

// Returns a temporary: c_str() on the result stays valid until the end of the full expression,
// long enough for one system call, but the pointer must not be stored.
std::string Native(const std::wstring& path) {
    return WideToUtf8(path);
}

// Translates only the flags that open itself understands; the private, exact-mode and own-account
// flags are handled in OpenNative. O_CLOEXEC is set in every case, so a program started by exec
// does not inherit the descriptor. For example, kReadWrite with kOpenAlways and kFileAppend gives
// O_CLOEXEC | O_RDWR | O_CREAT | O_APPEND.
int OpenFlags(FileAccess access, FileDisposition disposition, unsigned flags) {
    int f = O_CLOEXEC;
    switch (access) {
        case FileAccess::kRead:
            f |= O_RDONLY;
            break;
        case FileAccess::kWrite:
            f |= O_WRONLY;
            break;
        case FileAccess::kReadWrite:
            f |= O_RDWR;
            break;
    }
    switch (disposition) {
        case FileDisposition::kCreateNew:
            // With O_EXCL the open fails with EEXIST when anything is at the path, even a dangling
            // link; CreateUnique counts on this to detect a name already taken.
            f |= O_CREAT | O_EXCL;
            break;
        case FileDisposition::kCreateAlways:
            f |= O_CREAT | O_TRUNC;
            break;
        case FileDisposition::kOpenExisting:
            break;
        case FileDisposition::kOpenAlways:
            f |= O_CREAT;
            break;
        case FileDisposition::kTruncateExisting:
            // No O_CREAT here, so a missing file is an error instead of a new empty one.
            f |= O_TRUNC;
            break;
    }
    // Each write then returns only after its data, and the metadata needed to read it back, has
    // reached the storage.
    if (flags & kFileWriteThrough)
        f |= O_DSYNC;
    // Each write goes to the current end of the file, whatever position Seek has set.
    if (flags & kFileAppend)
        f |= O_APPEND;
    if (flags & kFileRegularOnly)
        f |= kRegularOnlyOpenFlags;
    return f;
}

// stat of a path; false with the last error set when it fails.
bool StatPath(const std::wstring& path, struct stat* info) {
    // Follows links, so FileSize and FileWriteTime describe a link's target, whereas PathInfo and
    // QueryFileAttributes use lstat and describe the link itself.
    if (::stat(Native(path).c_str(), info) == 0)
        return true;
    posix::RecordErrno("stat", path);
    return false;
}

// A signal can interrupt an open that waits; only that case is repeated. On any other failure
// errno is left as open set it, and callers read it.
int OpenRetryingInterrupts(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens with the flags, and tells whether the call created the file: O_CREAT without O_EXCL
// becomes an exclusive creation, then an open of what is there.
int OpenNotingCreation(const char* path, int flags, mode_t mode, bool* created) {
    *created = false;
    // One call is enough here: without O_CREAT nothing can be created, and with O_EXCL a success
    // means that this call created the file.
    if (!(flags & O_CREAT) || (flags & O_EXCL)) {
        const int fd = OpenRetryingInterrupts(path, flags, mode);
        *created = fd >= 0 && (flags & O_CREAT);
        return fd;
    }
    for (int attempt = 0; attempt < kCreateOrOpenAttempts; ++attempt) {
        // Exclusive creation decides who made the file. EEXIST leads to a plain open of what is
        // there, which keeps O_TRUNC if it was asked for.
        int fd = OpenRetryingInterrupts(path, flags | O_EXCL, mode);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = OpenRetryingInterrupts(path, flags & ~O_CREAT, mode);
        // ENOENT here means that the file went away after the EEXIST above, so the next round
        // tries to create it again. Any other result is final. After the last round the caller
        // sees -1 with errno still ENOENT.
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    return -1;
}

// Device and inode number together identify a file on the machine, so two results with the same
// pair name the same file even if the paths differ.
FileInfo InfoOf(const struct stat& st) {
    return FileInfo{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size)};
}

bool RandomHex(std::size_t bytes, std::string* text) {
    unsigned char random[files::kUniqueNameBytes];
    // The buffer bounds the request, and a short count from getrandom is treated as failure, so
    // the digits never come from bytes left unset.
    if (bytes > sizeof random || ::getrandom(random, bytes, 0) != static_cast<ssize_t>(bytes)) {
        posix::RecordErrno("getrandom");
        return false;
    }
    text->clear();
    for (std::size_t i = 0; i < bytes; ++i) {
        char pair[3];
        // Two digits and the terminator fill pair. The zero padding matters: bytes 0x0a and 0xff
        // give "0aff", and 12 bytes always give the 24 digits that IsUniqueName demands.
        std::snprintf(pair, sizeof pair, "%02x", random[i]);
        *text += pair;
    }
    return true;
}

// Whether the open file belongs to this process's account; false with the last error set.
bool IsOwnAccountsFile(int fd, std::wstring_view path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        posix::RecordErrno("fstat", path);
        return false;
    }
    // Compares with the effective user id, the one that the system uses for a file this process
    // creates.
    if (st.st_uid != ::geteuid()) {
        SetLastError(kErrorAccessDenied, "open", path);
        return false;
    }
    return true;
}

// Opens a path in the system's form; allocates nothing. -1 with the last error set on failure.
int OpenNative(const char* native, std::wstring_view path, FileAccess access,
               FileDisposition disposition, unsigned flags) {
    // The mode matters only if the open creates a file, and the umask narrows it: 0660 under a
    // umask of 022 becomes 0640.
    const mode_t mode = (flags & kFilePrivate) ? kPrivateFileMode : kFileMode;
    const int openFlags = OpenFlags(access, disposition, flags);
    bool created = false;
    // Only the exact-mode path learns whether the file is new, so created stays false on the other
    // path and the fchmod below is skipped.
    const int fd = (flags & kFileExactMode) ? OpenNotingCreation(native, openFlags, mode, &created)
                                            : OpenRetryingInterrupts(native, openFlags, mode);
    if (fd < 0) {
        posix::RecordErrno("open", path);
        return -1;
    }
    // Checked on the open descriptor, so replacing the path afterwards cannot change the answer.
    // The check sets the last error itself, which is why nothing is recorded here.
    if ((flags & kFileRegularOnly) && !posix::IsRegularFile(fd, path)) {
        ::close(fd);
        return -1;
    }
    if ((flags & kFileOwnAccountOnly) && !IsOwnAccountsFile(fd, path)) {
        ::close(fd);
        return -1;
    }
    // Restores the bits that the umask removed, and only on a file this call created; a file that
    // was already there keeps its permissions.
    if (created && ::fchmod(fd, mode) != 0) {
        posix::RecordErrno("fchmod", path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The link case can arise only from data read without following links. Sockets, pipes and devices
// fall under kAttributeArchive like regular files.
std::uint32_t AttributesOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return kAttributeReparsePoint;
    return S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
}

}  // namespace

namespace posix {

bool IsRegularFile(int descriptor, std::wstring_view path, bool single_name) {
    struct stat st;
    if (::fstat(descriptor, &st) != 0) {
        RecordErrno("fstat", path);
        return false;
    }
    // With single_name, a link count other than 1 is refused: 2 or more means another name reaches
    // the same file, 0 that its name is already gone.
    if (!S_ISREG(st.st_mode) || (single_name && st.st_nlink != 1)) {
        SetLastError(kErrorAccessDenied, "open", path);
        return false;
    }
    return true;
}

// The mode passed is 0, so flags should carry the access wanted but not O_CREAT. A file that fails
// the check comes back closed, so callers need test only IsOpen.
Handle OpenRegular(const std::string& path, int flags, bool single_name) {
    Handle file =
        Adopt(OpenRetryingInterrupts(path.c_str(), flags | kRegularOnlyOpenFlags | O_CLOEXEC, 0));
    if (!file.IsOpen()) {
        RecordErrno("open", path);
        return file;
    }
    if (!IsRegularFile(Descriptor(file), Utf8ToWide(path), single_name))
        file.Close();
    return file;
}

}  // namespace posix

// Converts the path once, so that an Open from it needs no conversion. The terminator is added by
// hand because native_.data() is handed to open as a C string.
PreparedPath::PreparedPath(const std::wstring& path) : path_(path) {
    const std::string native = Native(path);
    native_.assign(native.begin(), native.end());
    native_.push_back('\0');
}

File File::Open(const std::wstring& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    (void)share;
    const int fd = OpenNative(Native(path).c_str(), path, access, disposition, flags);
    return fd < 0 ? File() : File(posix::Adopt(fd), path);
}

File File::Open(const PreparedPath& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    (void)share;
    const int fd = OpenNative(path.native_.data(), path.path_, access, disposition, flags);
    // Stores an empty path in place of a copy, so errors that this File records later carry no
    // path.
    return fd < 0 ? File() : File(posix::Adopt(fd), std::wstring());
}

// Draws a random name, creates it exclusively and, on a collision, draws again. The file starts
// with mode 0600 and is widened as the flags ask before it is returned.
File File::CreateUnique(const std::wstring& folder, std::wstring_view prefix, unsigned flags,
                        std::wstring* path) {
    // Of the caller's flags only write-through reaches open; the group flags choose the final mode
    // further down.
    const int open_flags = OpenFlags(FileAccess::kReadWrite, FileDisposition::kCreateNew,
                                     (flags & kFileWriteThrough) | kFileRegularOnly);
    for (int attempt = 0; attempt < files::kUniqueNameAttempts; ++attempt) {
        std::string suffix;
        if (!RandomHex(files::kUniqueNameBytes, &suffix))
            return File();
        std::wstring candidate = JoinPath(folder, std::wstring(prefix) + Utf8ToWide(suffix));
        const int fd =
            OpenRetryingInterrupts(Native(candidate).c_str(), open_flags, kPrivateFileMode);
        if (fd >= 0) {
            File file(posix::Adopt(fd), candidate);
            if (flags & kFileGroupReadable) {
                struct stat folder_info;
                // Gives the file its folder's group and, through -1, leaves the owner alone. It
                // comes before the fchmod, so group access is not opened while the file still has
                // another group. A refusal is tolerated and the file keeps the group it has.
                if (::stat(Native(folder).c_str(), &folder_info) == 0) {
                    [[maybe_unused]] const int ignored =
                        ::fchown(fd, static_cast<uid_t>(-1), folder_info.st_gid);
                }
            }
            // Set on the descriptor: the creation mode would be narrowed by the umask.
            const mode_t mode = (flags & kFileGroupShared)     ? kFileMode
                                : (flags & kFileGroupReadable) ? kGroupReadableFileMode
                                                               : kPrivateFileMode;
            if (mode != kPrivateFileMode && ::fchmod(fd, mode) != 0) {
                posix::RecordErrno("fchmod", candidate);
                ::unlink(Native(candidate).c_str());
                return File();
            }
            if (path != nullptr)
                *path = std::move(candidate);
            return file;
        }
        // Only a taken name is worth another draw; a missing folder or a refused access would fail
        // again. On the last attempt, index 15, even EEXIST is recorded and ends the loop.
        if (errno != EEXIST || attempt + 1 == files::kUniqueNameAttempts) {
            posix::RecordErrno("open", candidate);
            break;
        }
    }
    return File();
}

File File::Duplicate(std::intptr_t nativeHandle) {
    // Checked before the cast to int: 0x100000000 would otherwise shrink to 0 and duplicate
    // standard input.
    if (nativeHandle < 0 || nativeHandle > INT_MAX) {
        SetLastError(kErrorInvalidParameter);
        return File();
    }
    // The copy shares the open file description with the original, so both have one file position
    // and one set of F_OFD_SETLK locks.
    const int fd = ::fcntl(static_cast<int>(nativeHandle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        posix::RecordErrno("fcntl");
    return File(posix::Adopt(fd), std::wstring());
}

std::intptr_t File::NativeHandle() const {
    return posix::Descriptor(handle_);
}

std::optional<std::size_t> File::Write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    // write may accept only part: of 10 bytes it might take 6, and the next round then sends the
    // remaining 4 from p + 6. A size of 0 makes no call and returns 0. An empty result does not
    // mean that nothing was written, since earlier rounds may have succeeded.
    while (done < size) {
        ssize_t n = ::write(posix::Descriptor(handle_), p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            posix::RecordErrno("write", path_);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Returns after the first read that succeeds, so the count may be below size, and 0 for a nonzero
// size means the end of the file. The loop repeats only interrupted calls.
std::optional<std::size_t> File::Read(void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(posix::Descriptor(handle_), data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            posix::RecordErrno("read", path_);
            return std::nullopt;
        }
    }
}

std::optional<std::uint64_t> File::Size() const {
    struct stat st;
    if (::fstat(posix::Descriptor(handle_), &st) != 0) {
        posix::RecordErrno("fstat", path_);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Returns the position from the start of the file, so an offset of 0 from kCurrent just reports
// it. Moving past the end is allowed and does not enlarge the file by itself.
std::optional<std::uint64_t> File::Seek(std::int64_t offset, SeekFrom from) {
    int whence = from == SeekFrom::kBegin     ? SEEK_SET
                 : from == SeekFrom::kCurrent ? SEEK_CUR
                                              : SEEK_END;
    off_t pos = ::lseek(posix::Descriptor(handle_), static_cast<off_t>(offset), whence);
    if (pos < 0) {
        posix::RecordErrno("lseek", path_);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(pos);
}

// Makes the current position the end. At position 100 a file of 250 bytes loses the last 150, and
// one of 40 bytes grows by 60 zero bytes.
bool File::SetEnd() {
    const int fd = posix::Descriptor(handle_);
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        posix::RecordErrno("lseek", path_);
        return false;
    }
    if (::ftruncate(fd, pos) != 0) {
        posix::RecordErrno("ftruncate", path_);
        return false;
    }
    return true;
}

// Unlike SetEnd, takes the size from the caller. The file position does not move, so after
// shrinking it can lie beyond the end.
bool File::SetSize(std::uint64_t size) {
    if (::ftruncate(posix::Descriptor(handle_), static_cast<off_t>(size)) != 0) {
        posix::RecordErrno("ftruncate", path_);
        return false;
    }
    return true;
}

std::optional<FileInfo> File::Info() const {
    struct stat st;
    if (::fstat(posix::Descriptor(handle_), &st) != 0) {
        posix::RecordErrno("fstat", path_);
        return std::nullopt;
    }
    return InfoOf(st);
}

// An open file description's lock (F_OFD_SETLK): it belongs to the File, so two Files of one
// process exclude each other, and it goes when the last descriptor of the File is closed.
bool File::Lock(std::uint32_t timeoutMs) {
    // Starting at 0 with length kWholeFile, the lock covers every byte, including those appended
    // later. A write lock needs a descriptor open for writing.
    if (posix::LockRangeWithin(posix::Descriptor(handle_), F_WRLCK, 0, kWholeFile, timeoutMs))
        return true;
    posix::RecordErrno("fcntl", path_);
    return false;
}

void File::Unlock() {
    posix::LockRange(posix::Descriptor(handle_), F_UNLCK, 0, kWholeFile);
}

// Waits for the data and the metadata needed to read it, such as a new size, but not for the
// timestamps. The entry of a newly created file is a matter for FlushDirectory on its folder.
bool File::Flush() {
    if (::fdatasync(posix::Descriptor(handle_)) != 0) {
        posix::RecordErrno("fdatasync", path_);
        return false;
    }
    return true;
}

// Follows links, so a link to a regular file counts. Any failure of stat, even a refused access,
// reads as false, and the last error is not touched.
bool FileExists(const std::wstring& path) {
    struct stat st;
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::wstring& path) {
    struct stat st;
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::wstring& path) {
    if (::mkdir(Native(path).c_str(), kDirectoryMode) != 0) {
        posix::RecordErrno("mkdir", path);
        return false;
    }
    return true;
}

bool MakeDirectories(const std::wstring& path) {
    // Starts at 1 so that the leading slash of an absolute path does not yield an empty part.
    // "a/b/c" is handled as "a", "a/b" and "a/b/c", each parent before its child.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == L'/') {
            std::wstring part = path.substr(0, pos);
            // Another process may create the folder between the test and the mkdir, so
            // kErrorAlreadyExists is not a failure.
            if (!DirectoryExists(part) && !MakeDirectory(part) &&
                GetLastError() != kErrorAlreadyExists) {
                return false;
            }
        }
    }
    // Settles the case tolerated above: if what already exists is a file, not a folder, the result
    // is false.
    return DirectoryExists(path);
}

// rename swaps the target in one step, so others see either the old file or the new one. Both
// paths must be on the same file system.
bool MoveFileReplace(const std::wstring& from, const std::wstring& to) {
    if (::rename(Native(from).c_str(), Native(to).c_str()) != 0) {
        posix::RecordErrno("rename", from);
        return false;
    }
    return true;
}

// The replaced file goes before the move rather than by it: ext4 writes out the unallocated data
// of a file renamed over another (auto_da_alloc), which takes milliseconds.
bool MoveFileReplaceDeferred(const std::wstring& from, const std::wstring& to, File* replaced) {
    *replaced = File::Open(to, FileAccess::kRead, kShareRead | kShareWrite | kShareDelete,
                           FileDisposition::kOpenExisting, kFileRegularOnly);
    // The open descriptor in replaced keeps the old file's data alive after its name is gone, so
    // the blocks are freed only once the caller closes it. If the target could not be opened,
    // because it is missing or not a regular file, it is left for the rename to deal with.
    if (replaced->IsOpen())
        ::unlink(Native(to).c_str());
    return MoveFileReplace(from, to);
}

bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
    // A hard link is made only when nothing is at the target; the source name then goes.
    if (::link(Native(from).c_str(), Native(to).c_str()) != 0) {
        posix::RecordErrno("link", to);
        return false;
    }
    ::unlink(Native(from).c_str());
    return true;
}

// Syncing a folder makes the creations, renames and removals in it last through a crash; syncing
// the files alone does not cover their names. Reading access is enough for this.
bool FlushDirectory(const std::wstring& path) {
    const Handle folder = posix::Adopt(
        OpenRetryingInterrupts(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder.IsOpen()) {
        posix::RecordErrno("open", path);
        return false;
    }
    if (::fsync(posix::Descriptor(folder)) != 0) {
        posix::RecordErrno("fsync", path);
        return false;
    }
    return true;
}

bool CreatePrivateDirectory(const std::wstring& path) {
    if (::mkdir(Native(path).c_str(), kPrivateDirectoryMode) != 0) {
        posix::RecordErrno("mkdir", path);
        return false;
    }
    return true;
}

bool EnsurePrivateDirectory(const std::wstring& path) {
    constexpr mode_t kGroupAndOthers = 0077;
    // A lookup of "dir/" or "dir/." resolves a link at dir; without them the last step is dir.
    const std::wstring folder = files::WithoutTrailingSteps(path);
    // Creates first and asks afterwards: mkdir itself decides whether something was there, and
    // only then is the existing folder examined.
    if (CreatePrivateDirectory(folder))
        return true;
    if (GetLastError() != kErrorAlreadyExists)
        return false;
    // Checked and narrowed through one descriptor, so that nothing swapped in after the check is
    // narrowed in its place.
    const Handle opened = posix::Adopt(OpenRetryingInterrupts(
        Native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!opened.IsOpen()) {
        // Either error can result when the last step is a link, and ENOTDIR also when it is some
        // other non-folder; both are reported as a refusal.
        if (errno == ELOOP || errno == ENOTDIR)
            SetLastError(kErrorAccessDenied, "open", path);
        else
            posix::RecordErrno("open", path);
        return false;
    }
    const int fd = posix::Descriptor(opened);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        posix::RecordErrno("fstat", path);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        SetLastError(kErrorAccessDenied, "fstat", path);
        return false;
    }
    // Only removes bits: 0755 becomes 0700 and 02770 becomes 02700, while 0500 is left as it is. A
    // folder with no group or other bits is not touched.
    if ((st.st_mode & kGroupAndOthers) != 0 &&
        ::fchmod(fd, st.st_mode & 07777 & ~kGroupAndOthers) != 0) {
        posix::RecordErrno("fchmod", path);
        return false;
    }
    return true;
}

// Removes the name itself: for a link, the link goes and its target stays. Descriptors already
// open on the file keep working.
bool RemoveFile(const std::wstring& path) {
    if (::unlink(Native(path).c_str()) != 0) {
        posix::RecordErrno("unlink", path);
        return false;
    }
    return true;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    struct stat st;
    if (!StatPath(path, &st))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Describes the last step without following it, so a link yields its own device and inode, not
// those of its target.
std::optional<FileInfo> PathInfo(const std::wstring& path) {
    struct stat st;
    if (::lstat(Native(path).c_str(), &st) != 0) {
        posix::RecordErrno("lstat", path);
        return std::nullopt;
    }
    return InfoOf(st);
}

std::optional<std::int64_t> FileWriteTime(const std::wstring& path) {
    struct stat st;
    if (!StatPath(path, &st))
        return std::nullopt;
    // Whole seconds since the Unix epoch; the fraction is dropped, whereas ListDirectoryEntries
    // passes on the nanoseconds too.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path) {
    const posix::DirectoryStream dir = posix::OpenDirectoryStream(Native(path).c_str());
    if (!dir) {
        posix::RecordErrno("opendir", path);
        return std::nullopt;
    }
    std::vector<std::wstring> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        // Drops only the two entries for the folder itself and its parent; other names starting
        // with a dot are kept. Names come in the order the system gives them, unsorted.
        if (name != "." && name != "..")
            names.push_back(Utf8ToWide(name));
    }
    return names;
}

std::optional<std::uint32_t> QueryFileAttributes(const std::wstring& path) {
    struct stat st;
    if (::lstat(Native(path).c_str(), &st) == 0)
        return AttributesOf(st);
    // Saved because the stat inside DirectoryExists may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
        std::wstring::size_type slash = path.find_last_of(L'/');
        // ENOENT does not say which step is missing, so the parent is looked up. "a/b/c.txt" asks
        // for "a/b/", a bare "x" for ".", and keeping the slash makes "/x" ask for "/" instead of
        // an empty path. If the parent exists only the file is missing, otherwise the path is.
        std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
        SetLastError(DirectoryExists(folder) ? kErrorFileNotFound : kErrorPathNotFound, "lstat",
                     path);
    } else if (error == ENOTDIR) {
        SetLastError(kErrorPathNotFound, "lstat", path);
    } else {
        posix::RecordErrno("lstat", path);
    }
    return std::nullopt;
}

std::optional<std::vector<DirectoryEntry>> ListDirectoryEntries(const std::wstring& path) {
    const posix::DirectoryStream dir = posix::OpenDirectoryStream(Native(path).c_str());
    if (!dir) {
        posix::RecordErrno("opendir", path);
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        struct stat st;
        // Looks the entry up relative to the open folder, so a rename of the folder during the
        // listing does no harm. Links are not followed: a link is listed as a reparse point with
        // its own write time.
        if (name == "." || name == ".." ||
            ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone since it was listed
        }
        entries.push_back({Utf8ToWide(name), AttributesOf(st),
                           FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }
    return entries;
}

namespace files {

void RemoveUnheldDrafts(const std::wstring& folder, std::wstring_view prefix,
                        const std::wstring& keep) {
    const posix::DirectoryStream dir = posix::OpenDirectoryStream(Native(folder).c_str());
    if (!dir)
        return;
    // Entries are compared by bare name, so keep is expected to lie in folder.
    const std::string kept = Native(BaseName(keep));
    const std::string narrow_prefix = Native(std::wstring(prefix));
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // Tested on the narrow name before anything is opened, so unrelated files are not touched.
        // With a prefix of 6 characters, only names of 30 that end in 24 lowercase hexadecimal
        // digits pass.
        if (name == kept || !IsUniqueName<char>(name, narrow_prefix))
            continue;
        const Handle draft = posix::Adopt(::openat(::dirfd(dir.get()), entry->d_name,
                                                   O_RDONLY | kRegularOnlyOpenFlags | O_CLOEXEC));
        struct stat st;
        // Kind and owner are read from the descriptor just opened. The lock comes last: a read
        // lock, all that a read-only descriptor may take, conflicts with the write lock from
        // File::Lock, so a draft whose writer is alive and holding it is skipped. The probe's own
        // lock lasts until draft goes at the end of the round, after the unlink.
        if (!draft.IsOpen() || ::fstat(posix::Descriptor(draft), &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            !posix::LockRange(posix::Descriptor(draft), F_RDLCK, 0, kWholeFile)) {
            continue;
        }
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace files
}  // namespace platform
