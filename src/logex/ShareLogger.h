// The front of the shared log engine: the process's engine object. It filters each log record by
// the control block, formats it into one line, appends the line to the shared ring, acts on the
// trigger statements of a log-collection task, and offers records to the one extension.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/KzLogEx.h"
#include "logex/KzLogCtrl.h"
#include "logex/KzLogMonitor.h"
#include "logex/KzLogMonitorHost.h"
#include "logex/ShareLogFile.h"
#include "logex/Singleton.h"
#include "platform/named_object.h"
#include "platform/sync.h"

namespace KZLOGEX {

// CheckTrigger's flags.
enum TriggerFlags : std::uint32_t {
    kTriggerLog = 1,   // this record claimed the pending log collection
    kTriggerDump = 2,  // this record claimed the pending dump
};

class CShareLogger : public IKzLogEx, public IKzLogMonitorHost {
  public:
    // Levels 1 to 3 try to adopt a missing session on every line, higher levels this seldom.
    static constexpr std::uint32_t kAdoptRetryMs = 500;
    // How long RemoveExtend waits for the extension's calls in flight.
    static constexpr std::uint32_t kRemoveExtendWaitMs = 50;
    static constexpr std::size_t kModuleNameChars = 64;  // with the terminator
    static constexpr std::size_t kStatisticNarrowBytes = 8192;

    CShareLogger();
    ~CShareLogger() override;
    CShareLogger(const CShareLogger&) = delete;
    CShareLogger& operator=(const CShareLogger&) = delete;

    // IKzLogEx
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;
    platform::RefCount KZ_STDCALL AddRef() override { return 1; }
    platform::RefCount KZ_STDCALL Release() override { return 1; }
    int KZ_STDCALL Init(const wchar_t* loggerName, const wchar_t* loggerDir) override;
    int KZ_STDCALL StartMonitor(std::uint32_t cookie) override;
    int KZ_STDCALL StopMonitor(std::uint32_t cookie) override;
    bool KZ_STDCALL NotifyConfigUpdate() override;
    bool KZ_STDCALL IsNeedDispose(int level) override;
    // The control block's quick no (CKzLogCtrl::RefusesLevel).
    bool RefusesLevel(int level) const { return ctrl_.RefusesLevel(level); }
    void KZ_STDCALL Write(LogRecord* record) override;
    bool KZ_STDCALL AddExtend(ILogExtend* extension) override;
    bool KZ_STDCALL RemoveExtend(ILogExtend* extension) override;

    // IKzLogMonitorHost
    CKzLogCtrl& LogCtrl() override { return ctrl_; }
    CShareLogFile& LogSession() override { return session_; }
    void NotifyFileDone(std::uint32_t kind, const wchar_t* path, std::uint32_t statementKey,
                        std::uint32_t parameter, std::uint32_t match) override;
    void LogInternal(const wchar_t* source, const wchar_t* format, ...) override;

    // The configuration-update event, opened or made on first need; null without a logger name.
    platform::NamedEvent* GetUpdateConfigEvent();

    // Which pending triggers of the control block this keyed record claims (TriggerFlags).
    std::uint32_t CheckTrigger(std::uint32_t key, std::uint32_t parameter);

  private:
    // One use of the extension, given back when it ends.
    class ExtensionUse {
      public:
        explicit ExtensionUse(CShareLogger& front);
        ~ExtensionUse();
        ExtensionUse(const ExtensionUse&) = delete;
        ExtensionUse& operator=(const ExtensionUse&) = delete;
        ILogExtend* operator->() const { return extension_; }
        explicit operator bool() const { return extension_ != nullptr; }

      private:
        ILogExtend* extension_ = nullptr;
        std::uint32_t* uses_ = nullptr;
    };

    static void GiveBack(ILogExtend* extension, std::uint32_t* uses);
    // CheckTrigger on the block that the caller holds.
    std::uint32_t CheckTrigger(LogParamBlock& block, std::uint32_t key, std::uint32_t parameter);
    void TryAdoptSession(int level);
    void Statistic(const ExtensionUse& use, LogRecord& record, std::uint32_t key,
                   const wchar_t* line);
    void AppendLine(const wchar_t* line, std::size_t length);
    void AppendTrigger(const wchar_t* line, std::size_t length, std::uint32_t key,
                       std::uint32_t parameter);

    std::atomic<std::uint32_t> lastAdoptTick_{0};
    std::uint32_t adoptLock_ = 0;  // CSpinLock word of the adoption attempts
    CKzLogCtrl ctrl_;
    CShareLogFile session_;
    CKzLogMonitor monitor_{*this};
    std::atomic<ILogExtend*> extension_{nullptr};
    std::uint32_t* extensionUses_ = nullptr;
    std::wstring moduleName_;  // the file name of the module that holds the front
    std::wstring eventLoggerName_;
    std::atomic<platform::NamedEvent*> updateEvent_{nullptr};
    std::unique_ptr<platform::NamedEvent> updateEventOwner_;
    platform::CriticalSection lock_{4000};
    // Fixed for the process: the host executable's file name and the command line.
    std::wstring processName_;
    std::wstring commandLine_;
};

// The process-wide engine object.
inline CShareLogger* ShareLogger() {
    return KzLogUtils::CSingletonEx<CShareLogger>::Instance();
}

}  // namespace KZLOGEX
