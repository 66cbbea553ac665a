// What the log monitor needs of the front that owns it.
#pragma once

#include <cstdint>

#include "logex/KzLogCtrl.h"
#include "logex/ShareLogFile.h"

namespace KZLOGEX {
class IKzLogMonitorHost {
  public:
    virtual CKzLogCtrl& LogCtrl() = 0;        // the front's control block owner
    virtual CShareLogFile& LogSession() = 0;  // the front's session accessor
    // The completion notice: kind 1 log file, 2 dump file; the fifth value is the match kind
    // (logs) or the DumpType (dumps).
    virtual void NotifyFileDone(std::uint32_t kind, const wchar_t* path, std::uint32_t statementKey,
                                std::uint32_t parameter, std::uint32_t match) = 0;
    // A line of the engine itself through the front, at INFO (the front's LogInternal).
    virtual void LogInternal(const wchar_t* source, const wchar_t* format, ...) = 0;

  protected:
    ~IKzLogMonitorHost() = default;
};
}  // namespace KZLOGEX
