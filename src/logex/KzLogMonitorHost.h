// What the log monitor needs of the engine's front. The front owns the monitor and implements
// this interface; the monitor calls it on its own thread only.
//
// - LogCtrl() and LogSession() return the front's control block owner and session accessor;
//   they live at least as long as the monitor.
// - NotifyFileDone reports a finished file: kind 1 a log file (match: 2 the trigger's key
//   matched LogCrc, 1 any statement was accepted, 0 a size-limited file was completed), kind 2
//   a dump file reported by a logging process (match: the DumpType in force). The path stays
//   valid only for the call.
// - LogInternal writes one line of the engine itself into the shared log at INFO, formatted
//   with the engine's wide printf rules ("%s" takes wide text).
#pragma once

#include <cstdint>

namespace KZLOGEX {

class CKzLogCtrl;
class CShareLogFile;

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
