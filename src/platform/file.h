// Files and directories. A File owns its handle; every failure sets the last error, with the
// failing call and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace platform {

enum class FileAccess { kRead, kWrite, kReadWrite };

// Win32 sharing modes: what other handles may do with the file while this one is open. Callers
// state what they share; a system without sharing modes does not enforce them.
enum FileShare : unsigned { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };

enum class FileDisposition {
    kCreateNew,         // fails when the file exists
    kCreateAlways,      // creates or truncates
    kOpenExisting,      // fails when the file is missing
    kOpenAlways,        // opens or creates
    kTruncateExisting,  // opens and truncates, fails when missing
};

// kFileAppend: every write goes to the file's current end, also when other handles or
// processes write to it (FILE_APPEND_DATA); the position still moves for reads and SetEnd.
// kFileRegularOnly: the path must name a regular file itself; a symbolic link at the path, a
// folder, a pipe or a device is refused (kErrorAccessDenied or the system's own code).
// kFilePrivate: a file that the call creates is readable and writable by its owner only.
// kFileExactMode: a file that the call creates gets exactly the mode that Open promises, whatever
// the process's file-creation mask; a file that was there keeps its own. Windows has no such mask,
// so there a new file always gets what Open promises and the flag changes nothing.
// kFileGroupShared: for CreateUnique and ReplaceWholeFile, the new file is readable and writable
// by its owner and the machine root's group, exactly so whatever the process's file-creation mask.
// On Windows "the group" is the access that the folder hands down: the new file takes its
// folder's inherited DACL.
// kFileOwnAccountOnly: the file must belong to this process's account; a file of another account
// is refused (kErrorAccessDenied), so that nothing another account planted is taken for ours.
// kFileGroupReadable: for CreateUnique and ReplaceWholeFile, the new file is written by its owner
// only and readable by the group of its folder, which it is given where this account may. On
// Windows it takes its folder's inherited DACL, as with kFileGroupShared.
// kFilePrivate and the private folders on Windows: owned by this process's user, with a protected
// DACL that grants that user alone (handed down to what a private folder holds). On Windows
// kFileOwnAccountOnly takes a file owned by the token's user or by the owner the token gives new
// files (the Administrators group for an elevated administrator).
// kFileRemoveStaleDrafts: for ReplaceWholeFile, see there.
enum FileFlags : unsigned {
    kFileNormal = 0,
    kFileWriteThrough = 1,
    kFileAppend = 2,
    kFileRegularOnly = 4,
    kFilePrivate = 8,
    kFileExactMode = 16,
    kFileGroupShared = 32,
    kFileOwnAccountOnly = 64,
    kFileGroupReadable = 128,
    kFileRemoveStaleDrafts = 256,
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// What a file is on its volume: the same file has the same volume and index under every name and
// through every handle, and another file never has both at the same time.
struct FileInfo {
    std::uint64_t volume;
    std::uint64_t index;
    std::uint64_t size;
};
inline bool IsSameFile(const FileInfo& a, const FileInfo& b) {
    return a.volume == b.volume && a.index == b.index;
}

// A path converted to the system's form ahead of time, so that a file can be opened where no
// memory may be allocated (a crash filter).
class PreparedPath {
  public:
    explicit PreparedPath(const std::wstring& path);

  private:
    friend class File;
#if defined(_WIN32)
    using NativeChar = wchar_t;  // UTF-16, as the system's wide calls take it
#else
    using NativeChar = char;  // UTF-8
#endif
    std::wstring path_;               // for the context of errors
    std::vector<NativeChar> native_;  // NUL-terminated
};

class File {
  public:
    File() = default;

    // New files may be read and written by their owner and the machine root's group only (on
    // Windows: what their folder hands down), or by their owner alone with kFilePrivate.
    static File Open(const std::wstring& path, FileAccess access, unsigned share,
                     FileDisposition disposition, unsigned flags = kFileNormal);
    // The same for a path prepared ahead; neither the open nor Read, Write, Seek and Close
    // allocate. Errors of the open name the path, those of later calls name none.
    static File Open(const PreparedPath& path, FileAccess access, unsigned share,
                     FileDisposition disposition, unsigned flags = kFileNormal);
    // Creates a new file, open for reading and writing, in folder under prefix followed by
    // random characters from the system's random source, so that nobody can predict or plant
    // it: never an existing file, never through a link, readable and writable by its owner
    // only unless flags add kFileGroupShared or kFileGroupReadable. *path receives its full path.
    // flags may add kFileWriteThrough.
    static File CreateUnique(const std::wstring& folder, std::wstring_view prefix, unsigned flags,
                             std::wstring* path);

    // A handle of its own to the file behind another native handle of this process (a value of
    // NativeHandle); both share the file position. Closed on failure.
    static File Duplicate(std::intptr_t nativeHandle);

    bool IsOpen() const { return handle_.IsOpen(); }
    void Close() { handle_.Close(); }

    // Writes all bytes or fails; returns the number written.
    std::optional<std::size_t> Write(const void* data, std::size_t size);
    // Reads up to size bytes; 0 at the end of the file.
    std::optional<std::size_t> Read(void* data, std::size_t size);
    std::optional<std::uint64_t> Size() const;
    std::optional<std::uint64_t> Seek(std::int64_t offset, SeekFrom from);
    // Cuts or extends the file at the current position.
    bool SetEnd();
    // Cuts or extends the file to size bytes; the position stays where it is.
    bool SetSize(std::uint64_t size);
    std::optional<FileInfo> Info() const;
    // Flushes the file's data to the disk (FlushFileBuffers).
    bool Flush();

    // An exclusive lock on the whole file, held by this File rather than by its thread or
    // process: any other File open on the same file, in this process or another, waits for it
    // until Unlock, Close or the end of the holder's process. Waits at most timeoutMs; false,
    // with the last error set, when the lock is still held by then. It excludes other locks only,
    // never other Files' reads and writes (on Windows it holds a byte far beyond any data).
    bool Lock(std::uint32_t timeoutMs);
    void Unlock();

    // The system's own value for the open file (a HANDLE on Windows), for a sibling module of
    // this process that takes a file by handle, and for File::Duplicate. It stays owned by this
    // File: the taker duplicates it or uses it only while this File is open.
    std::intptr_t NativeHandle() const;

  private:
    File(Handle handle, std::wstring path) : handle_(std::move(handle)), path_(std::move(path)) {}

    Handle handle_;
    std::wstring path_;  // for the context of errors
};

bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);
// Fails with kErrorAlreadyExists when it is there already; parents are not created.
bool MakeDirectory(const std::wstring& path);
// Creates every missing folder of the path.
bool MakeDirectories(const std::wstring& path);
// Renames, replacing an existing target atomically: a reader of to sees the old file or the
// new one, never a mixture and never no file. A link at to is replaced, not followed.
bool MoveFileReplace(const std::wstring& from, const std::wstring& to);
// The same for a target that nobody needs to find in the meantime, made quick when it is large:
// the move frees nothing of what it replaces. When to was a regular file, *replaced is opened
// (for reading) on it, and frees it when closed; to may be missing for a moment in between.
bool MoveFileReplaceDeferred(const std::wstring& from, const std::wstring& to, File* replaced);
// Renames only when nothing (not even a link) is at to, else fails with kErrorAlreadyExists;
// of concurrent movers to one target exactly one succeeds.
bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to);
// Makes the creations, renames and deletions in a folder durable (flushes its entries).
bool FlushDirectory(const std::wstring& path);
// Creates a folder that only its owner may read, write or enter; fails with
// kErrorAlreadyExists when anything (a link included) is at the path; parents are not created.
bool CreatePrivateDirectory(const std::wstring& path);
// Makes path a folder that only this process's account may read, write or enter: creates it so
// when missing, narrows the access of a folder of this account that is there already, and
// refuses (kErrorAccessDenied) a link, anything but a folder, or a folder of another account.
// A trailing separator changes nothing: a link at "dir/" is still a link. Parents are not
// created.
bool EnsurePrivateDirectory(const std::wstring& path);
bool RemoveFile(const std::wstring& path);
std::optional<std::uint64_t> FileSize(const std::wstring& path);
// The file at the path itself: a link there is described, not followed.
std::optional<FileInfo> PathInfo(const std::wstring& path);
// Modification time in seconds since 1970 (UTC).
std::optional<std::int64_t> FileWriteTime(const std::wstring& path);
// Names (not paths) of the entries of a directory, without "." and "..".
std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path);

// Win32 file attribute bits of a path, as the attribute query reports them.
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;        // a plain file
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;  // a symbolic link
// The attributes of the path itself (a link is not followed). On failure the last error is
// kErrorFileNotFound when the folder exists but holds no such entry, kErrorPathNotFound when
// the folder itself is missing, or the system's code.
std::optional<std::uint32_t> QueryFileAttributes(const std::wstring& path);

struct DirectoryEntry {
    std::wstring name;
    std::uint32_t attributes;  // as QueryFileAttributes
    std::int64_t writeTime;    // last write, 100-ns units since 1601-01-01 UTC (FILETIME)
};
// The entries of a directory with their attributes and write times, without "." and "..".
std::optional<std::vector<DirectoryEntry>> ListDirectoryEntries(const std::wstring& path);
// Whole-file helpers for small files. flags may add kFileRegularOnly to the read.
std::optional<std::string> ReadWholeFile(const std::wstring& path, unsigned flags = kFileNormal);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
// Which step of ReplaceWholeFile failed.
enum class ReplaceStep { kCreate, kWrite, kMove };
// Replaces the file at path with bytes, whole: a reader of path sees the old bytes or the new
// ones, never a part. The bytes go into a new file beside path, named draft_prefix, path's name,
// '.' and random characters (File::CreateUnique, readable and writable by the owner only unless
// flags add kFileGroupShared or kFileGroupReadable), which is then renamed over path: whatever is
// at path, a link included, is replaced, not followed. With kFileWriteThrough the bytes reach the
// disk before the rename and the folder's entries after it (a failure of that last flush does not
// undo the replacement). With kFileRemoveStaleDrafts (for a non-empty draft_prefix) the draft is
// locked while it is written, and the drafts of path that earlier writers left behind (killed
// before their rename) are removed: files of this account with such a name that no writer holds.
// On failure the new file is removed, the last error tells why and *failed_step (when given)
// where.
bool ReplaceWholeFile(const std::wstring& path, std::string_view bytes, unsigned flags,
                      std::wstring_view draft_prefix = {}, ReplaceStep* failed_step = nullptr);
// A file that holds a secret: writes bytes into a new file of that path, readable and writable
// by its owner only from the moment it exists. Fails (with the last error set) when anything, a
// symbolic link included, is there already; a file left half-written by a failed write is
// removed.
bool WriteNewPrivateFile(const std::wstring& path, std::string_view bytes);

}  // namespace platform
