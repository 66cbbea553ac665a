/*
 * Moves the default log settings between their ini section and the fields, with the one
 * LogWhenError flag standing for the logCrc and logParam pair.
 */
#include "logex/KzLogDefaultConfig.h"

#include "logex/LogTime.h"

namespace KZLOGEX {

bool CKzLogDefaultConfig::Load() {
    if (SectionName() == nullptr)
        return false;
    logLevel = static_cast<std::int32_t>(ReadInt(L"LogLevel", 4));
    statsLevel = static_cast<std::int32_t>(ReadInt(L"StatsLevel", 2));
    outputFlag = ReadInt(L"OutputFlag", 0);
    const bool log_when_error = ReadInt(L"LogWhenError", 0) != 0;
    logCrc = log_when_error ? kAnyTrigger : 0;
    logParam = log_when_error ? kAnyTrigger : 0;
    // Save writes none of these, so a load puts them back to fixed values.
    fileSize = 0;
    dumpType = 0;
    validTime = 0;
    completeFlag = 0;
    completeTime = 0;
    startTime = kTimeUnset;
    return true;
}

bool CKzLogDefaultConfig::Save() {
    if (SectionName() == nullptr)
        return false;
    WriteSigned(L"LogLevel", logLevel);
    WriteSigned(L"StatsLevel", statsLevel);
    // A pair that names a particular trigger is written as 0 and loads back as 0 and 0.
    WriteSigned(L"LogWhenError", (logCrc == kAnyTrigger && logParam == kAnyTrigger) ? 1 : 0);
    WriteUnsigned(L"OutputFlag", outputFlag);
    return true;
}

}  // namespace KZLOGEX
