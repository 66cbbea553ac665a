// The engine's log directory and the names of the files in it. A file's name carries the local
// time it was made at; its 32-bit file key encodes that time, so that another process can name
// the same file through the session's message queue:
//
//   bits 0-19   seconds of the day: hour * 3600 + minute * 60 + second (hour may pass 23)
//   bits 20-22  zero
//   bits 23-27  day of month (1-31)
//   bits 28-31  month (1-12)
//
// The directory keeps at most ten engine files, and .log files age out after FileTimeout hours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/sync.h"

namespace KZLOGEX {

inline constexpr const wchar_t* kEngineFilePrefix = L"PellionMgrEnterprise_";
inline constexpr const wchar_t* kLogFileExtension = L"log";
inline constexpr const wchar_t* kDumpFileExtension = L"dmp";

struct FileKeyTime {
    std::uint32_t month, day, hour, minute, second;
};

std::uint32_t MakeFileKey(const FileKeyTime& time);
FileKeyTime DecodeFileKey(std::uint32_t key);

struct EngineFileName {
    std::wstring path;
    std::uint32_t key;
};

class CKzLogFileManager {
  public:
    // Names tried by NewName before it gives up.
    static constexpr int kMaxNameAttempts = 101;
    // The directory keeps at most this many engine files once a new one is made.
    static constexpr std::size_t kMaxEngineFiles = 10;
    // CleanupByAge(0) ages files out after this many hours.
    static constexpr std::uint32_t kDefaultFileTimeoutHours = 168;
    // Init refuses a temporary path of this length or more.
    static constexpr std::size_t kMaxTempPathChars = 229;
    // Characters of the logger name's word that name the temporary subdirectory.
    static constexpr std::size_t kMaxSubdirectoryChars = 31;

    CKzLogFileManager() = default;
    CKzLogFileManager(const CKzLogFileManager&) = delete;
    CKzLogFileManager& operator=(const CKzLogFileManager&) = delete;

    // The process's instance.
    static CKzLogFileManager* Instance();

    // Takes SavePath of KzLogEx.ini's "Default" section in the logger directory; false when it
    // is empty, so that the caller falls back to Init.
    bool InitByLoggerDir(std::wstring_view loggerDir);
    // A subdirectory of the temporary path named after the logger name's word ("Global\Word{id}"
    // gives "Word"), or the temporary path itself.
    bool Init(std::wstring_view loggerName);

    // A path of the log directory that no file takes yet, named after the local time (a second
    // later for each taken name), and its key. Empty when the directory is unset, the path
    // would not fit, or 101 names in a row are taken.
    std::optional<EngineFileName> NewName(std::wstring_view extension);
    std::optional<EngineFileName> NewName(std::wstring_view extension,
                                          const platform::LocalTime& now);
    // The path NewName made for key.
    std::optional<std::wstring> PathForKey(std::uint32_t key, std::wstring_view extension) const;
    // Deletes the engine file written longest ago when there are ten or more.
    void TrimByCount();
    // Deletes the .log files last written more than hours ago (168 for 0); returns how many.
    std::uint32_t CleanupByAge(std::uint32_t hours);

    // The log directory, ending with a separator; empty until set.
    std::wstring LogDirectory() const;

  private:
    void StoreDirectory(std::wstring dir);
    std::optional<std::wstring> FormPath(const std::wstring& dir, const FileKeyTime& time,
                                         std::wstring_view extension) const;

    mutable platform::CriticalSection lock_{4000};
    std::wstring dir_;
};

}  // namespace KZLOGEX
