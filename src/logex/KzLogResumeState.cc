/*
 * Keeps a monitor's collection position as one checksummed record, rewritten in place at the start
 * of the file. Open takes over whatever Load accepts as the last written point, and Save compares
 * new points with it to skip needless writes. After Close, Save still updates that point but only
 * in memory.
 */
#include "logex/KzLogResumeState.h"

#include <cstring>

#include "logex/Crc32.h"
#include "logex/EngineTrace.h"
#include "logex/LogLevels.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

constexpr std::uint32_t kRecordMagic = 0x50525A4B;  // "KZRP"
constexpr std::size_t kRecordWords = 8;
constexpr std::size_t kRecordBytes = kRecordWords * 4;
constexpr std::size_t kCheckedBytes = kRecordBytes - 4;

}  // namespace

std::wstring CKzLogResumeState::PathFor(const std::wstring& logDirectory,
                                        std::wstring_view loggerName) {
    const std::string name = platform::WideToUtf8(std::wstring(loggerName));
    const std::uint32_t crc = Crc32(0, name.data(), static_cast<std::ptrdiff_t>(name.size()));
    // The CRC of the UTF-8 name gives a file name of fixed length, whatever characters the logger
    // name holds.
    return logDirectory +
           platform::FormatWide(L"KzLogMonitor_%08X.resume", crc).value_or(L"KzLogMonitor.resume");
}

// The log directory may be shared with other accounts of the group: a record that another
// account wrote could steer this monitor into cutting a collection file back, so only this
// account's own record is read, and it is this account's alone.
bool CKzLogResumeState::Open(const std::wstring& path) {
    file_ = platform::File::Open(
        path, platform::FileAccess::kReadWrite, platform::kShareRead,
        platform::FileDisposition::kOpenAlways,
        platform::kFileRegularOnly | platform::kFilePrivate | platform::kFileOwnAccountOnly);
    if (!file_.IsOpen()) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogResumeState::Open %s failed: %u", path.c_str(),
                      platform::GetLastError());
        return false;
    }
    const std::optional<ResumePoint> point = Load();
    // Save overwrites only the first 32 bytes, so leftovers of a longer file would make Load
    // reject every later record by its length.
    if (!point)
        file_.SetSize(0);
    saved_ = point.value_or(ResumePoint{});
    return true;
}

void CKzLogResumeState::Close() {
    file_.Close();
    saved_ = {};
}

std::optional<ResumePoint> CKzLogResumeState::Load() {
    // The ninth word lets the read return more than 32 bytes when the file is too long.
    std::uint32_t words[kRecordWords + 1] = {};
    if (!file_.IsOpen() || !file_.Seek(0, platform::SeekFrom::kBegin) ||
        file_.Read(words, sizeof words) != kRecordBytes) {
        return std::nullopt;
    }
    // The kind is checked before the cast below, so that it is always a declared enumerator.
    if (words[0] != kRecordMagic || words[kRecordWords - 1] != Crc32(0, words, kCheckedBytes) ||
        words[1] > ResumePoint::kSeries) {
        return std::nullopt;
    }
    // Low half first: words 5 and 1 give 4294967301.
    const std::uint64_t savedTotal = words[4] | std::uint64_t{words[5]} << 32;
    return ResumePoint{static_cast<ResumePoint::Kind>(words[1]), words[2], words[3], savedTotal,
                       words[6]};
}

void CKzLogResumeState::Save(const ResumePoint& point, bool now) {
    if (point == saved_)
        return;
    const std::uint32_t tick = platform::TickCount();
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms,
    // still too early.
    if (!now && tick - savedTick_ < kSaveIntervalMs)
        return;
    if (file_.IsOpen()) {
        std::uint32_t words[kRecordWords] = {kRecordMagic,
                                             point.kind,
                                             point.fileKey,
                                             point.position,
                                             static_cast<std::uint32_t>(point.savedTotal),
                                             static_cast<std::uint32_t>(point.savedTotal >> 32),
                                             point.rollSize};
        words[kRecordWords - 1] = Crc32(0, words, kCheckedBytes);
        // On failure saved_ and savedTick_ stay as they were, so the next call with a differing
        // point tries again without a new wait.
        if (!file_.Seek(0, platform::SeekFrom::kBegin) || !file_.Write(words, sizeof words))
            return;
    }
    saved_ = point;
    savedTick_ = tick;
}

}  // namespace KZLOGEX
