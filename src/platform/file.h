// Files and directories. A File owns its handle; every failure sets the last error, with the
// failing call and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
enum FileFlags : unsigned { kFileNormal = 0, kFileWriteThrough = 1, kFileAppend = 2 };

enum class SeekFrom { kBegin, kCurrent, kEnd };

class File {
  public:
    File() = default;

    // New files may be read and written by their owner and the machine root's group only.
    static File Open(const std::wstring& path, FileAccess access, unsigned share,
                     FileDisposition disposition, unsigned flags = kFileNormal);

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
    // Flushes the file's data to the disk (FlushFileBuffers).
    bool Flush();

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
// Renames, replacing an existing target.
bool MoveFileReplace(const std::wstring& from, const std::wstring& to);
bool RemoveFile(const std::wstring& path);
std::optional<std::uint64_t> FileSize(const std::wstring& path);
// Modification time in seconds since 1970 (UTC).
std::optional<std::int64_t> FileWriteTime(const std::wstring& path);
// Names (not paths) of the entries of a directory, without "." and "..".
std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path);
// Whole-file helpers for small files.
std::optional<std::string> ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

}  // namespace platform
