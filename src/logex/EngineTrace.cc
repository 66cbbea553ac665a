/*
 * Formats diagnostic lines and hands each one first to an optional callback, then to an optional
 * file. KZLOGEX_TRACE compares the level before it calls Trace; neither Trace nor TraceV checks it
 * again. The file is opened by the first line that finds a path set, and fileLock_ guards the
 * file, its path and the byte count.
 */
#include "logex/EngineTrace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "logex/LogLevels.h"
#include "logex/Singleton.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

// atoi turns text that does not start with a number into 0.
int LevelFromEnvironment() {
    const char* text = std::getenv(kTraceLevelVariable);
    return text ? std::atoi(text) : kLevelDisable;
}

constexpr std::size_t kMaxLineChars = CEngineTrace::kLineChars - 3;  // CR, LF, NUL
constexpr std::uint8_t kByteOrderMark[] = {0xFF, 0xFE};

}  // namespace

std::atomic<int> g_engineTraceLevel{LevelFromEnvironment()};

CEngineTrace::CEngineTrace() {
    if (const char* path = std::getenv(kTraceFileVariable)) {
        filePath_ = platform::Utf8ToWide(path);
    }
}

// Lowering the level first stops further KZLOGEX_TRACE messages before the callback is dropped and
// the file closed.
CEngineTrace::~CEngineTrace() {
    SetEngineTraceLevel(kLevelDisable);
    callback_.store(nullptr);
    platform::CriticalSectionLock lock(fileLock_);
    file_.Close();
}

CEngineTrace* CEngineTrace::Instance() {
    return KzLogUtils::CSingleton<CEngineTrace>::Instance();
}

void CEngineTrace::Trace(int level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CEngineTrace::TraceV(int level, const wchar_t* format, va_list args) {
    const platform::LocalTime now = platform::GetLocalTime();
    std::wstring line =
        platform::FormatWide(L"[%5s][%5u][%02u:%02u:%02u.%03u]: ", LevelName(level),
                             platform::CurrentThreadId(), static_cast<unsigned>(now.hour),
                             static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                             static_cast<unsigned>(now.milliseconds))
            .value_or(L"");
    // The message gets the room the prefix leaves: after a 30-character prefix, 1021 - 30 = 991
    // characters.
    std::optional<std::wstring> message =
        format ? platform::FormatWideV(format, args,
                                       kMaxLineChars - std::min(line.size(), kMaxLineChars))
               : std::optional<std::wstring>();
    // When formatting fails, the raw format text stands in for the message; it was not limited,
    // hence the cut below.
    line += message ? *message : (format ? format : L"");
    if (line.size() > kMaxLineChars)
        line.resize(kMaxLineChars);

    // One thread at a time runs the callback. Others skip it rather than wait, and so does a trace
    // made from inside the callback, which prevents recursion; their lines still reach the file.
    if (platform::AtomicCompareExchange<std::uint32_t>(&callbackBusy_, 1, 0) == 0) {
        if (TraceCallback callback = callback_.load())
            callback(level, context_, format, line.c_str());
        platform::AtomicExchange<std::uint32_t>(&callbackBusy_, 0);
    }
    line += L"\r\n";
    WriteToFile(line);
}

void CEngineTrace::WriteToFile(const std::wstring& line) {
    platform::CriticalSectionLock lock(fileLock_);
    if (filePath_.empty())
        return;
    if (!file_.IsOpen()) {
        file_ = platform::File::Open(filePath_, platform::FileAccess::kWrite, platform::kShareRead,
                                     platform::FileDisposition::kCreateAlways);
        if (!file_.IsOpen()) {
            // Without this, every further message would try to open the file again.
            SetEngineTraceLevel(kLevelDisable);
            return;
        }
        file_.Write(kByteOrderMark, sizeof kByteOrderMark);
    }
    const std::string bytes = platform::WideToUtf16Le(line);
    file_.Write(bytes.data(), bytes.size());
    bytesWritten_ += bytes.size();
    // The line that passes the limit is written once more just behind the byte-order mark, and
    // later lines overwrite the oldest ones. The file is not truncated, so older text can follow
    // the newest line.
    if (bytesWritten_ > kFileWrapBytes) {
        file_.Seek(sizeof kByteOrderMark, platform::SeekFrom::kBegin);
        file_.Write(bytes.data(), bytes.size());
        bytesWritten_ = 0;
    }
}

void CEngineTrace::SetCallback(TraceCallback callback, const void* context,
                               std::size_t context_size) {
    // Zeroing first means a shorter context is padded with zeros and a null one reads as all
    // zeros.
    std::memset(context_, 0, sizeof context_);
    if (context)
        std::memcpy(context_, context, std::min(context_size, sizeof context_));
    callback_.store(callback);
}

void CEngineTrace::SetFilePath(const std::wstring& path) {
    platform::CriticalSectionLock lock(fileLock_);
    filePath_ = path.substr(0, platform::kMaxPath - 1);
}

}  // namespace KZLOGEX
