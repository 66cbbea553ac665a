/*
 * Moves one configuration section between its ini file and memory, and answers which parts of its
 * collection task are requested and which are finished. The file path comes from the owner, which
 * must therefore outlive this object, and the section name follows from kind. The task questions
 * are worked out from logCrc, fileSize, dumpType and completeFlag on each call, so they follow any
 * change at once.
 */
#include "logex/KzLogTaskConfig.h"

#include "logex/KzLogConfig.h"
#include "logex/LogTime.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/profile.h"

namespace KZLOGEX {

CKzLogTaskConfig::CKzLogTaskConfig(CKzLogConfig* owner, std::uint32_t kind)
    : owner(owner), kind(kind) {}

// ReadInt and WriteText pass this result on unchecked, so Load and Save test it for null before
// they use them.
const wchar_t* CKzLogTaskConfig::SectionName() const {
    switch (kind) {
        case kConfigDefault:
            return L"Default";
        case kConfigCloud:
            return L"Cloud";
        case kConfigLocal:
            return L"Local";
        default:
            return nullptr;
    }
}

const std::wstring& CKzLogTaskConfig::FilePath() const {
    return owner->path;
}

std::uint32_t CKzLogTaskConfig::ReadInt(const wchar_t* key, std::int32_t default_value) const {
    return platform::ReadProfileInt(FilePath(), SectionName(), key, default_value);
}

void CKzLogTaskConfig::WriteText(const wchar_t* key, const std::wstring& value) const {
    platform::WriteProfileValue(FilePath(), SectionName(), key, value);
}

void CKzLogTaskConfig::WriteUnsigned(const wchar_t* key, std::uint32_t value) const {
    WriteText(key, platform::FormatWide(L"%u", value).value_or(L""));
}

void CKzLogTaskConfig::WriteSigned(const wchar_t* key, std::int32_t value) const {
    WriteText(key, platform::FormatWide(L"%d", value).value_or(L""));
}

bool CKzLogTaskConfig::Load() {
    if (SectionName() == nullptr)
        return false;
    taskId = ReadInt(L"TaskId", 0);
    // Levels may be negative, but ReadInt returns an unsigned value: -1 arrives as 4294967295 and
    // the cast turns it back into -1.
    logLevel = static_cast<std::int32_t>(ReadInt(L"LogLevel", 4));
    statsLevel = static_cast<std::int32_t>(ReadInt(L"StatsLevel", 2));
    // A missing key reads as 0, and with LogCrc and FileSize both 0 no task is requested.
    logCrc = ReadInt(L"LogCrc", 0);
    logParam = ReadInt(L"LogParam", 0);
    fileSize = ReadInt(L"FileSize", 0);
    dumpType = ReadInt(L"DumpType", 0);
    outputFlag = ReadInt(L"OutputFlag", 0);
    completeFlag = ReadInt(L"CompleteFlag", 0);
    startTime = ParseTime(
        platform::ReadProfileString(FilePath(), SectionName(), L"StartTime", L"", kTimeTextChars));
    validTime = ReadInt(L"ValidTime", 0);
    completeTime = ParseTime(platform::ReadProfileString(FilePath(), SectionName(), L"CompleteTime",
                                                         L"", kTimeTextChars));
    return true;
}

bool CKzLogTaskConfig::Save() {
    if (SectionName() == nullptr)
        return false;
    std::wstring text;
    WriteUnsigned(L"TaskId", taskId);
    WriteSigned(L"LogLevel", logLevel);
    WriteSigned(L"StatsLevel", statsLevel);
    WriteUnsigned(L"LogCrc", logCrc);
    WriteUnsigned(L"LogParam", logParam);
    WriteUnsigned(L"FileSize", fileSize);
    WriteUnsigned(L"DumpType", dumpType);
    WriteUnsigned(L"OutputFlag", outputFlag);
    WriteUnsigned(L"CompleteFlag", completeFlag);
    FormatTime(startTime, text);
    WriteText(L"StartTime", text);
    WriteUnsigned(L"ValidTime", validTime);
    FormatTime(completeTime, text);
    WriteText(L"CompleteTime", text);
    return true;
}

// A trigger takes precedence: fileSize 512 with logCrc 7 is a trigger task, not a size-limited
// one, so the two kinds never hold together.
bool CKzLogTaskConfig::IsLogTask() const {
    return fileSize != 0 && logCrc == 0;
}
// A part that was not requested counts as done; IsCrcDone and IsDumpDone follow the same rule.
bool CKzLogTaskConfig::IsLogDone() const {
    return !IsLogTask() || (completeFlag & kCompleteLog);
}
bool CKzLogTaskConfig::IsCrcTask() const {
    return logCrc != 0;
}
bool CKzLogTaskConfig::IsCrcDone() const {
    return !IsCrcTask() || (completeFlag & kCompleteCrc);
}
bool CKzLogTaskConfig::IsDumpTask() const {
    return logCrc != 0 && dumpType != 0;
}
bool CKzLogTaskConfig::IsDumpDone() const {
    return !IsDumpTask() || (completeFlag & kCompleteDump);
}
bool CKzLogTaskConfig::IsLogAndCrcDone() const {
    return IsLogDone() && IsCrcDone();
}
// With logCrc 7 and dumpType 1, a completeFlag of 2 is not enough, since the dump is still open; 6
// is. With no task at all this is true.
bool CKzLogTaskConfig::IsAllDone() const {
    return IsLogDone() && IsCrcDone() && IsDumpDone();
}

void CKzLogTaskConfig::UpdateState() {
    state = kStateActive;
}

void CKzLogTaskConfig::UpdateCompleteTime() {
    if (!IsAllDone()) {
        completeTime = kTimeUnset;
    } else if (completeTime == kTimeUnset) {
        completeTime = platform::UnixTimeNow();
    }
}

}  // namespace KZLOGEX
