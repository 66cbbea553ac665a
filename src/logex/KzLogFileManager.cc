#include "logex/KzLogFileManager.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "logex/EngineTrace.h"
#include "logex/KzLogConfig.h"
#include "logex/LogLevels.h"
#include "logex/LoggerPath.h"
#include "logex/Singleton.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

// kEngineFilePrefix, then the file key's time and the extension.
constexpr const wchar_t* kNameFormat = L"%s%02u%02u_%02u-%02u-%02u.%s";
constexpr std::size_t kSavePathChars = platform::kMaxPath;
// FormPath refuses a directory longer than the path limit less this.
constexpr std::size_t kNameReserve = 16;
constexpr std::uint32_t kSecondsMask = 0xFFFFF;
constexpr int kDayShift = 23;
constexpr int kMonthShift = 28;
// An hour in units of 100 ns: 3600 seconds of 10,000,000 units.
constexpr std::int64_t kFileTimeUnitsPerHour = 36000000000;

// Leaving out separators, the backslash among them, keeps the word a single directory name.
bool IsSkippedInSubdirectory(wchar_t c) {
    return c == L' ' || c == L',' || c == L'/' || c == L':' || c == L';' || c == L'?' || c == L'\\';
}

std::wstring WithSeparator(std::wstring dir) {
    if (!dir.empty() && dir.back() != platform::kPathSeparator)
        dir += platform::kPathSeparator;
    return dir;
}

// The length test comes first because the subtraction would wrap for a name shorter than the
// suffix.
bool EndsWithLogExtension(std::wstring_view name) {
    constexpr std::wstring_view kSuffix = L".log";
    return name.size() >= kSuffix.size() &&
           platform::EqualsIgnoreCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// 23:59:59 steps to 24:00:00, which is no clock time but still works as a name: its 86400 seconds
// fit the key's 20 bits and decode to hour 24 again.
void StepOneSecond(FileKeyTime& time) {
    if (++time.second < 60)
        return;
    time.second = 0;
    if (++time.minute < 60)
        return;
    time.minute = 0;
    ++time.hour;  // neither the hour nor the day wraps
}

}  // namespace

// Packs the month into bits 28 to 31, the day into bits 23 to 27 and the second of the day into
// the low 20 bits. For 7 March, 14:05:09, the seconds are 50709 (0xC615) and the key is
// 0x3380C615. The year is not part of it.
std::uint32_t MakeFileKey(const FileKeyTime& time) {
    const std::uint32_t seconds = time.hour * 3600 + time.minute * 60 + time.second;
    return (seconds & kSecondsMask) | (time.day | time.month << (kMonthShift - kDayShift))
                                          << kDayShift;
}

FileKeyTime DecodeFileKey(std::uint32_t key) {
    const std::uint32_t seconds = key & kSecondsMask;
    return {key >> kMonthShift, (key >> kDayShift) & 0x1F, seconds / 3600, seconds % 3600 / 60,
            seconds % 60};
}

CKzLogFileManager* CKzLogFileManager::Instance() {
    return KzLogUtils::CSingleton<CKzLogFileManager>::Instance();
}

std::wstring CKzLogFileManager::LogDirectory() const {
    platform::CriticalSectionLock lock(lock_);
    return dir_;
}

// Tests again under the lock, since the callers' own test released it and another thread may have
// stored a directory meanwhile. The separator is added here so that a file name can be appended
// directly.
void CKzLogFileManager::StoreDirectory(std::wstring dir) {
    platform::CriticalSectionLock lock(lock_);
    if (dir_.empty())
        dir_ = WithSeparator(std::move(dir));
}

bool CKzLogFileManager::InitByLoggerDir(std::wstring_view loggerDir) {
    if (!LogDirectory().empty())
        return true;
    std::optional<std::wstring> ini = MakeLoggerPath(loggerDir, kConfigFileName);
    if (!ini)
        return false;
    const std::wstring savePath = platform::NativePath(
        platform::ReadProfileString(*ini, L"Default", L"SavePath", L"", kSavePathChars));
    // Without a SavePath dir_ stays empty, which leaves Init free to choose a directory.
    if (savePath.empty())
        return false;
    // An existing directory is the normal case; another failure is only traced, and the path is
    // stored all the same.
    if (!platform::MakeDirectory(savePath) &&
        platform::GetLastError() != platform::kErrorAlreadyExists) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogFileManager::InitByLoggerDir CreateDirectory failed: %u",
                      platform::GetLastError());
    }
    StoreDirectory(savePath);
    return true;
}

bool CKzLogFileManager::Init(std::wstring_view loggerName) {
    if (!LogDirectory().empty())
        return true;
    std::wstring dir = WithSeparator(platform::TempDir());
    if (dir.size() >= kMaxTempPathChars) {
        KZLOGEX_TRACE(kLevelError,
                      L"CKzLogFileManager::Init GetTempPath failed, temp path too long");
        return false;
    }
    // Takes the subdirectory from the name after its first backslash, up to a brace or the length
    // limit: "Global\Ab Cd{7}" gives "AbCd". A name that yields no characters puts the files
    // directly in the temporary directory.
    std::wstring_view rest = loggerName;
    if (std::size_t slash = rest.find(L'\\'); slash != std::wstring_view::npos)
        rest.remove_prefix(slash + 1);
    std::wstring word;
    for (wchar_t c : rest) {
        if (c == L'{' || word.size() == kMaxSubdirectoryChars)
            break;
        if (!IsSkippedInSubdirectory(c))
            word += c;
    }
    if (!word.empty()) {
        dir += word;
        if (!platform::MakeDirectory(dir) &&
            platform::GetLastError() != platform::kErrorAlreadyExists) {
            KZLOGEX_TRACE(kLevelError, L"CKzLogFileManager::Init CreateDirectory failed: %u",
                          platform::GetLastError());
        }
        // The temporary path is shared: a link planted under the word's name must not carry
        // the log files elsewhere.
        std::optional<std::uint32_t> attributes = platform::QueryFileAttributes(dir);
        if (attributes && (*attributes & platform::kAttributeReparsePoint)) {
            KZLOGEX_TRACE(kLevelError, L"CKzLogFileManager::Init CreateDirectory failed: %u",
                          platform::kErrorAlreadyExists);
            return false;
        }
    }
    StoreDirectory(dir);
    return true;
}

std::optional<std::wstring> CKzLogFileManager::FormPath(const std::wstring& dir,
                                                        const FileKeyTime& time,
                                                        std::wstring_view extension) const {
    // Refuses an overlong directory before formatting; the test below then uses the real length of
    // the name, which varies with the extension.
    if (dir.empty() || dir.size() + kNameReserve > platform::kMaxPath)
        return std::nullopt;
    // The format needs a terminated string, which a view does not promise.
    const std::wstring ext(extension);
    std::optional<std::wstring> name =
        platform::FormatWide(kNameFormat, kEngineFilePrefix, time.month, time.day, time.hour,
                             time.minute, time.second, ext.c_str());
    if (!name || dir.size() + name->size() >= platform::kMaxPath)
        return std::nullopt;
    return dir + *name;
}

std::optional<EngineFileName> CKzLogFileManager::NewName(std::wstring_view extension) {
    return NewName(extension, platform::GetLocalTime());
}

std::optional<EngineFileName> CKzLogFileManager::NewName(std::wstring_view extension,
                                                         const platform::LocalTime& now) {
    const std::wstring dir = LogDirectory();
    FileKeyTime time = {static_cast<std::uint32_t>(now.month), static_cast<std::uint32_t>(now.day),
                        static_cast<std::uint32_t>(now.hour),
                        static_cast<std::uint32_t>(now.minute),
                        static_cast<std::uint32_t>(now.second)};
    // No file is trimmed for a directory that cannot name one.
    std::optional<std::wstring> path = FormPath(dir, time, extension);
    if (!path)
        return std::nullopt;
    // Runs before the search, so that a full directory has room for the file about to be named.
    TrimByCount();
    for (int attempt = 1; path; ++attempt) {
        // Only "file not found" proves a name free. If the query fails for another reason, the
        // name is passed over like one in use.
        if (!platform::QueryFileAttributes(*path) &&
            platform::GetLastError() == platform::kErrorFileNotFound) {
            return EngineFileName{*path, MakeFileKey(time)};
        }
        if (attempt == kMaxNameAttempts)
            break;
        // The key is made from the stepped time too, so it matches the name that was chosen and
        // not the time of the call.
        StepOneSecond(time);
        path = FormPath(dir, time, extension);
    }
    return std::nullopt;
}

std::optional<std::wstring> CKzLogFileManager::PathForKey(std::uint32_t key,
                                                          std::wstring_view extension) const {
    return FormPath(LogDirectory(), DecodeFileKey(key), extension);
}

void CKzLogFileManager::TrimByCount() {
    const std::wstring dir = LogDirectory();
    if (dir.empty())
        return;
    std::optional<std::vector<platform::DirectoryEntry>> entries =
        platform::ListDirectoryEntries(dir);
    if (!entries)
        return;
    // The oldest by its last write goes: names carry no year, so after New Year January's
    // names sort before December's. Files of one time go by name.
    std::size_t count = 0;
    const platform::DirectoryEntry* oldest = nullptr;
    for (const platform::DirectoryEntry& entry : *entries) {
        if ((entry.attributes & platform::kAttributeDirectory) ||
            !entry.name.starts_with(kEngineFilePrefix)) {
            continue;
        }
        ++count;
        if (oldest == nullptr ||
            std::tie(entry.writeTime, entry.name) < std::tie(oldest->writeTime, oldest->name)) {
            oldest = &entry;
        }
    }
    if (count >= kMaxEngineFiles)
        platform::RemoveFile(dir + oldest->name);
}

std::uint32_t CKzLogFileManager::CleanupByAge(std::uint32_t hours) {
    const std::wstring dir = LogDirectory();
    if (dir.empty())
        return 0;
    if (hours == 0)
        hours = kDefaultFileTimeoutHours;
    // An age beyond the time since 1601 would overflow: nothing is that old.
    const std::int64_t now = platform::FileTimeNow();
    const std::int64_t age =
        std::min<std::int64_t>(hours, now / kFileTimeUnitsPerHour) * kFileTimeUnitsPerHour;
    const std::int64_t threshold = now - age;
    std::optional<std::vector<platform::DirectoryEntry>> entries =
        platform::ListDirectoryEntries(dir);
    if (!entries)
        return 0;
    std::uint32_t deleted = 0;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (!(entry.attributes & platform::kAttributeDirectory) &&
            EndsWithLogExtension(entry.name) && entry.writeTime < threshold &&
            platform::RemoveFile(dir + entry.name)) {
            ++deleted;
        }
    }
    return deleted;
}

}  // namespace KZLOGEX
