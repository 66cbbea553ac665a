#include "modlog/VtLog.h"

#include <cstdarg>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/format.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr const wchar_t* kHeaderFormat = L"%s %s [%s] [%lu]_[%lu] func: %s line: %d ---->";
constexpr std::size_t kMaxHeaderUnits = 2047;  // UTF-16 code units
constexpr std::size_t kMaxTimePartChars = 127;
constexpr const wchar_t* kLogFolders[] = {L"Vantrel", L"Kmrs", L"LOG"};
constexpr std::string_view kByteOrderMark = "\xFF\xFE";
constexpr std::string_view kLineEnd{"\r\0\n\0", 4};
constexpr std::uint64_t kOffsetAfterBom = 2;

// Levels outside ERROR..TRACE have no name; their header shows "[]".
const wchar_t* LevelName(int level) {
    switch (level) {
        case kMyLogError:
            return L"ERROR";
        case kMyLogDebug:
            return L"DEBUG";
        case kMyLogTrace:
            return L"TRACE";
        default:
            return L"";
    }
}

// Any function of this file: its address names the module the logger is linked into.
void ModuleAnchor() {}

void AppendLimited(std::wstring& path, std::wstring_view part) {
    path.append(part);
    if (path.size() > platform::kMaxPath)
        path.resize(platform::kMaxPath);
}

std::wstring TimePart(const wchar_t* format, int a, int b, int c) {
    return platform::FormatWide(format, a, b, c)
        .value_or(std::wstring())
        .substr(0, kMaxTimePartChars);
}

bool IsHighSurrogate(unsigned char low, unsigned char high) {
    const unsigned unit = low | (high << 8);
    return unit >= 0xD800 && unit <= 0xDBFF;
}

std::string HeaderBytes(const platform::LocalTime& now, int level, int line,
                        const char* functionName) {
    const std::wstring date = TimePart(L"%04d-%02d-%02d", now.year, now.month, now.day);
    const std::wstring time = TimePart(L"%02d:%02d:%02d", now.hour, now.minute, now.second);
    const std::wstring function = platform::AnsiToWide(functionName ? functionName : "");
    const std::optional<std::wstring> header = platform::FormatWide(
        kHeaderFormat, date.c_str(), time.c_str(), LevelName(level),
        static_cast<unsigned long>(platform::CurrentProcessId()),
        static_cast<unsigned long>(platform::CurrentThreadId()), function.c_str(), line);
    std::string bytes = platform::WideToUtf16Le(header.value_or(std::wstring()));
    if (bytes.size() > 2 * kMaxHeaderUnits) {
        bytes.resize(2 * kMaxHeaderUnits);
        // Never leave half of a surrogate pair behind.
        if (IsHighSurrogate(bytes[bytes.size() - 2], bytes[bytes.size() - 1]))
            bytes.resize(bytes.size() - 2);
    }
    return bytes;
}

// "...\Host.exe-kzspa.dll.log" -> "...\Host.exe-kzspa.dll_backup.log".
std::wstring BackupPath(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    std::wstring backup = path;
    backup.insert(dot == std::wstring::npos ? backup.size() : dot, L"_backup");
    return backup;
}

}  // namespace

MyLog::MyLog() {
    StartFlusher();
    Open(BuildLogPath());
    WriteW(kMyLogTrace, __FILE__, __LINE__, "MyLog::MyLog", L"Ready for record.");
}

MyLog::~MyLog() {
    StopFlusher();
    platform::CriticalSectionLock hold(lock_);
    std::lock_guard<std::mutex> file(fileMutex_);
    if (file_.IsOpen()) {
        file_.Flush();
        file_.Close();
    }
}

std::wstring MyLog::BuildLogPath() {
    std::wstring path = platform::CommonAppDataDir();
    // Always there on a real installation; a fresh machine root may still lack it.
    platform::MakeDirectories(path);
    for (const wchar_t* folder : kLogFolders) {
        std::wstring part;
        if (path.empty() || path.back() != platform::kPathSeparator)
            part += platform::kPathSeparator;
        part += folder;
        part += platform::kPathSeparator;
        AppendLimited(path, part);
        platform::MakeDirectory(path);  // usually fails because it exists already
    }
    path += platform::BaseName(platform::HostExecutablePath());
    const std::wstring module = platform::AsciiLower(
        platform::BaseName(platform::ModulePathOf(reinterpret_cast<const void*>(&ModuleAnchor))));
    if (module.find(L".exe") == std::wstring::npos) {
        path += L'-';
        path += module;
    }
    path += L".log";
    return path;
}

int MyLog::Write(int level, const char* /*sourceFile*/, int line, const char* functionName,
                 const char* format, ...) {
    if (format == nullptr || enabledFlag_ == 0)
        return 0;
    va_list args;
    va_start(args, format);
    const std::optional<std::string> text = platform::FormatNarrowV(format, args);
    va_end(args);
    // A format the runtime refuses is recorded as it stands, so the call site can be found.
    const std::wstring message = platform::AnsiToWide(text ? *text : std::string(format));
    return Record(level, line, functionName, message, FlushMode::kWait);
}

int MyLog::WriteW(int level, const char* /*sourceFile*/, int line, const char* functionName,
                  const wchar_t* format, ...) {
    if (format == nullptr || enabledFlag_ == 0)
        return 0;
    va_list args;
    va_start(args, format);
    const std::optional<std::wstring> text = platform::FormatWideV(format, args);
    va_end(args);
    return Record(level, line, functionName, text ? *text : std::wstring(format),
                  FlushMode::kBackground);
}

int MyLog::Record(int level, int line, const char* functionName, const std::wstring& message,
                  FlushMode mode) {
    platform::CriticalSectionLock hold(lock_);
    platform::OutputDebugText(message);
    const platform::LocalTime now = platform::GetLocalTime();
    if (!file_.IsOpen())
        return 1;
    RollIfNeeded();
    if (!file_.IsOpen())
        return 1;

    // One write per record: header, message and line end reach the file together.
    std::string bytes;
    if (headerFlag_)
        bytes = HeaderBytes(now, level, line, functionName);
    bytes += platform::WideToUtf16Le(message);
    if (lineEndFlag_)
        bytes += kLineEnd;
    file_.Write(bytes.data(), bytes.size());

    if (flushFlag_) {
        if (mode == FlushMode::kWait) {
            file_.Flush();
        } else {
            FlushInBackground();
        }
    }
    return 1;
}

// Opened for appending: several processes of the same host and module share the file, and
// none may overwrite the records of another.
void MyLog::Open(const std::wstring& path) {
    path_ = path;
    std::lock_guard<std::mutex> file(fileMutex_);
    file_.Close();
    file_ = platform::File::Open(path, platform::FileAccess::kReadWrite,
                                 platform::kShareRead | platform::kShareWrite,
                                 platform::FileDisposition::kOpenAlways, platform::kFileAppend);
    if (!file_.IsOpen())
        return;
    if (file_.Size() == std::uint64_t{0})
        file_.Write(kByteOrderMark.data(), kByteOrderMark.size());
    file_.Seek(0, platform::SeekFrom::kEnd);
}

void MyLog::RollIfNeeded() {
    if (sizeLimit_ == 0 || file_.Size().value_or(0) <= sizeLimit_)
        return;
    {
        std::lock_guard<std::mutex> file(fileMutex_);
        file_.Close();
    }
    const std::wstring path = BuildLogPath();
    // When the move fails the old file is reopened below and cut back to its byte-order mark.
    platform::MoveFileReplace(path, BackupPath(path));
    flushFlag_ = 1;
    headerFlag_ = 1;
    Open(path);
    if (!file_.IsOpen())
        return;
    file_.Seek(kOffsetAfterBom, platform::SeekFrom::kBegin);
    file_.SetEnd();
}

void MyLog::StartFlusher() {
    try {
        flusher_ = std::thread(&MyLog::FlusherMain, this);
    } catch (const std::system_error&) {
        // No thread to be had: FlushInBackground then flushes in the caller.
    }
}

void MyLog::FlushInBackground() {
    if (!flusher_.joinable()) {
        file_.Flush();
        return;
    }
    {
        std::lock_guard<std::mutex> wake(flushMutex_);
        flushPending_ = true;
    }
    flushWake_.notify_one();
}

void MyLog::FlusherMain() {
    std::unique_lock<std::mutex> wake(flushMutex_);
    for (;;) {
        flushWake_.wait(wake, [this] { return flushPending_ || flusherStop_; });
        if (flusherStop_)
            return;  // the destructor flushes what is left
        // Every record written before this point is covered by the flush below.
        flushPending_ = false;
        wake.unlock();
        {
            std::lock_guard<std::mutex> file(fileMutex_);
            if (file_.IsOpen())
                file_.Flush();
        }
        wake.lock();
    }
}

void MyLog::StopFlusher() {
    {
        std::lock_guard<std::mutex> wake(flushMutex_);
        flusherStop_ = true;
    }
    flushWake_.notify_one();
    if (flusher_.joinable())
        flusher_.join();
}
