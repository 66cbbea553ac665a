// Files and directories. A File is an RAII handle; every failure sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class FileAccess { kRead, kWrite, kReadWrite };

// Win32 sharing modes. POSIX does not enforce them; they are accepted so that callers state
// what they share, and a future Win32 build passes them on.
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
// kFileNoLinks: a path whose last part is a symbolic link is refused, for files in places that
// other accounts can write to.
enum FileFlags : unsigned {
    kFileNormal = 0,
    kFileWriteThrough = 1,
    kFileAppend = 2,
    kFileNoLinks = 4,
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// A path converted to the system's form ahead of time, so that a file can be opened where no
// memory may be allocated (a crash filter).
class PreparedPath {
  public:
    explicit PreparedPath(const std::wstring& path);

  private:
    friend class File;
    std::vector<char> native_;  // NUL-terminated
};

class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // New files get mode 0660 (owner and the machine root's group).
    static File Open(const std::wstring& path, FileAccess access, unsigned share,
                     FileDisposition disposition, unsigned flags = kFileNormal);
    // The same without allocating; Read, Write, Seek and Close allocate nothing either.
    static File Open(const PreparedPath& path, FileAccess access, unsigned share,
                     FileDisposition disposition, unsigned flags = kFileNormal);

    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Writes all bytes or fails; returns the number written.
    std::optional<std::size_t> Write(const void* data, std::size_t size);
    // Reads up to size bytes; 0 at the end of the file.
    std::optional<std::size_t> Read(void* data, std::size_t size);
    std::optional<std::uint64_t> Size() const;
    std::optional<std::uint64_t> Seek(std::int64_t offset, SeekFrom from);
    // Cuts or extends the file at the current position.
    bool SetEnd();
    // Flushes the file's data to the disk (FlushFileBuffers).
    bool Flush();

    int NativeHandle() const { return fd_; }

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);
// Fails with kErrorAlreadyExists when it is there already; parents are not created.
bool CreateDirectory(const std::wstring& path);
// Creates every missing folder of the path.
bool CreateDirectories(const std::wstring& path);
// Renames, replacing an existing target.
bool MoveFileReplace(const std::wstring& from, const std::wstring& to);
bool DeleteFile(const std::wstring& path);
std::optional<std::uint64_t> FileSize(const std::wstring& path);
// Modification time in seconds since 1970 (UTC).
std::optional<std::int64_t> FileWriteTime(const std::wstring& path);
// Names (not paths) of the entries of a directory, without "." and "..".
std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path);
// Whole-file helpers for small files.
std::optional<std::string> ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

}  // namespace platform
