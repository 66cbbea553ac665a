// The consumer side of the shared log. Of all processes logging under one logger name, the one
// whose monitor holds the monitor right (the existence of the named event
// "<logger>_MonitorRight") copies the shared ring into collection files, saves the log up to
// trigger statements, reports dumps, keeps KzLogEx.ini and the control block in step and ages
// old files out. A monitor that stops with a collection file open leaves a resume message, so
// that the next holder, in this or another process, goes on with the same file; while it runs it
// keeps where its collection stands in a file of its own (KzLogResumeState.h), from which the
// next holder goes on when the monitor was killed and left no message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "interfaces/KzLogEx.h"
#include "logex/KzLogConfig.h"
#include "logex/KzLogFile.h"
#include "logex/KzLogMonitorHost.h"
#include "logex/KzLogResumeState.h"
#include "logex/LogSession.h"
#include "platform/named_object.h"
#include "platform/sync.h"

namespace KZLOGEX {

inline constexpr const wchar_t* kMonitorRightSuffix = L"MonitorRight";
inline constexpr const wchar_t* kMonitorSource = L"KzLogMonitor";

class CKzLogMonitorTestAccess;

class CKzLogMonitor {
  public:
    static constexpr std::uint32_t kIdleWaitMs = 1000;
    static constexpr std::uint32_t kBusyWaitMs = 10;
    // How often a monitor without the right tries again.
    static constexpr std::uint32_t kRightRetryMs = 1000;
    // Short waits that count as one idle wait.
    static constexpr std::uint32_t kFastTicksPerSlowTick = 100;
    // Idle waits after which old .log files are deleted (once).
    static constexpr std::uint32_t kCleanupSlowTicks = 180;
    // Every this many idle waits the active configuration is checked again.
    static constexpr std::uint32_t kConfigCheckPeriod = 300;
    // A new collection file begins with at most this much of the ring's recent text.
    static constexpr std::uint32_t kRingBackfillBytes = 0x20000;
    static constexpr std::size_t kLoggerDirChars = 260;  // with the terminator

    explicit CKzLogMonitor(IKzLogMonitorHost& host);
    ~CKzLogMonitor();
    CKzLogMonitor(const CKzLogMonitor&) = delete;
    CKzLogMonitor& operator=(const CKzLogMonitor&) = delete;

    // Copies the logger name and directory while the monitor has no name yet.
    void SetLogger(std::wstring_view name, std::wstring_view directory);
    // 1 started; 0 for cookie 0 or a thread that exists already; -2 LogChange, -6 LogMessage
    // or LogConfigUpdate, -5 LogOpenFail not had; -4 no stop event; -5 no thread.
    int Start(std::uint32_t cookie);
    // -1 for a cookie other than Start's; otherwise stops the thread, releases everything and
    // returns 0. Cookie 0 does nothing.
    int Stop(std::uint32_t cookie);
    // Stops the thread whatever cookie started it: the owner is going away.
    void Shutdown();

  private:
    friend class CKzLogMonitorTestAccess;

    void PrepareRun();
    void ThreadMain();
    int Run();
    bool BeginRun();
    void WaitLoop();
    void EndRun();

    bool GetMonitorRight();
    void ReleaseMonitorRight();
    bool LoadConfig();
    void Resume();
    // Goes on with the collection file key from position; with the point its file recorded,
    // exactly where that left it.
    void ResumeFile(std::uint32_t key, std::uint32_t position, const ResumePoint* point);
    // Records where the collection stands (at once, or when the last record is old enough) and
    // lets the ring clear what lies before what is recorded.
    void SaveResumePoint(bool now);
    std::unique_ptr<CKzLogFile> CreateLogFile();
    int CheckLogComplete();
    int CheckActiveConfig();
    void MarkDone(std::uint32_t bit);
    void DisposeLogFile(const LogQueueMessage& message);
    void DisposeDumpFile(const LogQueueMessage& message);

    void OnEvent_LogMessage();
    void OnEvent_LogChange();
    void OnEvent_UpdateConfig();
    void OnEvent_LogOpenFail();
    void OnEvent_Stop();
    void OnTimeout();

    platform::CriticalSection lock_{4000};
    std::wstring loggerName_;
    std::wstring loggerDir_;
    std::uint32_t queueIndex_ = 0;
    std::uint32_t cookie_ = 0;
    std::unique_ptr<CKzLogConfig> config_;
    std::thread thread_;
    std::uint32_t waitTimeout_ = kIdleWaitMs;
    std::uint32_t slowTicks_ = 0;
    std::uint32_t fastTicks_ = 0;
    std::unique_ptr<platform::NamedEvent> rightEvent_;
    std::unique_ptr<platform::NamedEvent> stopEvent_;
    std::unique_ptr<platform::NamedEvent> changeEvent_;
    std::unique_ptr<platform::NamedEvent> messageEvent_;
    std::unique_ptr<platform::NamedEvent> configUpdateEvent_;
    std::unique_ptr<platform::NamedEvent> openFailEvent_;
    std::wstring rightName_;
    // KzLogEx.ini in the logger directory, formed before the thread starts.
    std::wstring configPath_;
    IKzLogMonitorHost& host_;
    std::unique_ptr<CKzLogFile> file_;
    // Where the next file of a size-limited series begins: the ring position at which the
    // text of the completed one ended.
    std::optional<std::uint32_t> seriesPosition_;
    CKzLogResumeState resumeState_;
};

}  // namespace KZLOGEX
