#include "logex/KzLogMonitor.h"

#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "logex/EngineTrace.h"
#include "logex/GetEvent.h"
#include "logex/KzLogCtrl.h"
#include "logex/KzLogFileManager.h"
#include "logex/LogLevels.h"
#include "logex/LoggerPath.h"
#include "logex/ObjectName.h"
#include "logex/ShareLogFile.h"
#include "logex/SharedWord.h"
#include "platform/crash_guard.h"
#include "platform/error.h"

namespace KZLOGEX {

CKzLogMonitor::CKzLogMonitor(IKzLogMonitorHost& host) : host_(host) {}

CKzLogMonitor::~CKzLogMonitor() {
    Shutdown();
    if (thread_.joinable())
        thread_.detach();  // only when the owner is destroyed on the monitor's own thread
}

// The first non-empty name wins: later calls change neither name nor directory, while an empty
// name leaves both open to the next call. The cuts leave room for a terminator, so at most 259
// characters of the directory are kept.
void CKzLogMonitor::SetLogger(std::wstring_view name, std::wstring_view directory) {
    platform::CriticalSectionLock lock(lock_);
    if (!loggerName_.empty())
        return;
    loggerName_ = name.substr(0, kLoggerNameChars - 1);
    loggerDir_ = directory.substr(0, kLoggerDirChars - 1);
}

int CKzLogMonitor::Start(std::uint32_t cookie) {
    if (cookie == 0)
        return 0;
    platform::CriticalSectionLock lock(lock_);
    // A thread that has ended by itself is still joinable, so Start keeps returning 0 until Stop
    // has joined it.
    if (thread_.joinable())
        return 0;
    if (const int failed = GetHeldEvents(
            {
                {changeEvent_, kLogChangeEvent, L"CKzLogMonitor::Start Get Change Event error: %u",
                 -2},
                {messageEvent_, kLogMessageEvent,
                 L"CKzLogMonitor::Start Get Message Event error: %u", -6},
                {configUpdateEvent_, kLogConfigUpdateEvent,
                 L"CKzLogMonitor::Start Get m_hUpdateConfigEvent error: %u", -6},
                {openFailEvent_, kLogOpenFailEvent,
                 L"CKzLogMonitor::Start Get OpenFail Event error: %u", -5},
            },
            loggerName_)) {
        return failed;
    }
    if (!stopEvent_) {
        // Manual reset keeps the stop signal set after a wait has seen it, so it reaches the
        // thread whether it is waiting for the right in Run or for events in WaitLoop.
        stopEvent_ = platform::CreateUnnamedEvent(platform::EventReset::kManual, false);
        if (!stopEvent_) {
            KZLOGEX_TRACE(kLevelError, L"CKzLogMonitor::Start Get Stop Event error: %u",
                          platform::GetLastError());
            return -4;
        }
    }
    // Must come before the thread exists, because Run reads rightName_ and configPath_ without
    // taking lock_.
    PrepareRun();
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& error) {
        // The exception's code becomes the last error so that the trace below prints it. cookie_
        // stays 0, and a later Start reuses the stop event made here.
        platform::SetLastError(static_cast<platform::ErrorCode>(error.code().value()));
        KZLOGEX_TRACE(kLevelError, L"CKzLogMonitor::Start StartThread error: %u",
                      platform::GetLastError());
        return -5;
    }
    cookie_ = cookie;
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::Start success");
    return 1;
}

int CKzLogMonitor::Stop(std::uint32_t cookie) {
    if (cookie == 0)
        return 0;
    platform::CriticalSectionLock lock(lock_);
    // cookie_ is 0 while nothing is started, so a nonzero cookie gets -1 then too.
    if (cookie != cookie_)
        return -1;
    if (thread_.joinable()) {
        stopEvent_->Set();
        try {
            thread_.join();
        } catch (const std::system_error&) {
            // A thread that joins itself gets this exception. The stop event is already set, so
            // WaitLoop still ends once the current handler returns.
            return 0;  // called on the monitor's own thread: everything stays as it is
        }
    }
    // Reached only without a running thread, since the handlers use these members unlocked. EndRun
    // has normally given up the right already; this reset matters when the thread ended early.
    rightEvent_.reset();
    stopEvent_.reset();
    changeEvent_.reset();
    messageEvent_.reset();
    configUpdateEvent_.reset();
    openFailEvent_.reset();
    file_.reset();
    config_.reset();
    seriesPosition_.reset();
    cookie_ = 0;
    return 0;
}

// Passes Stop the stored cookie so that its check succeeds. Stop takes lock_ again on the same
// thread, so the lock has to be one its owner can re-enter.
void CKzLogMonitor::Shutdown() {
    platform::CriticalSectionLock lock(lock_);
    if (cookie_ != 0)
        Stop(cookie_);
}

void CKzLogMonitor::PrepareRun() {
    platform::CriticalSectionLock lock(lock_);
    if (rightName_.empty())
        rightName_ = MakeObjectName(loggerName_, kMonitorRightSuffix);
    configPath_ = MakeLoggerPath(loggerDir_, kConfigFileName).value_or(L"");
}

// The process's own crash handling sees any fault of the thread; should it let the guard handle
// one, the thread just ends, and the right stays held until Stop.
void CKzLogMonitor::ThreadMain() {
    platform::RunGuarded([](void* monitor) { static_cast<CKzLogMonitor*>(monitor)->Run(); }, this,
                         &platform::UnhandledCrashFilter, nullptr);
}

int CKzLogMonitor::Run() {
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::Run Start");
    while (!GetMonitorRight()) {
        // Stopped before the right came: a monitor without the right touches nothing shared.
        if (platform::WaitForEvent(*stopEvent_, kRightRetryMs) != platform::kWaitTimeout) {
            KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::Run End");
            return 0;
        }
    }
    // BeginRun has released the right itself when it fails, so EndRun must not follow.
    if (!BeginRun())
        return -1;
    WaitLoop();
    EndRun();
    return 0;
}

bool CKzLogMonitor::BeginRun() {
    if (!LoadConfig()) {
        ReleaseMonitorRight();
        return false;
    }
    Resume();
    return true;
}

void CKzLogMonitor::WaitLoop() {
    enum : std::uint32_t { kStop, kMessage, kChange, kConfigUpdate, kOpenFail };
    // The order must match the enum above, because the wait's result is used as an index into this
    // list.
    std::vector<platform::NamedEvent*> events = {stopEvent_.get(), messageEvent_.get(),
                                                 changeEvent_.get(), configUpdateEvent_.get(),
                                                 openFailEvent_.get()};
    for (;;) {
        switch (platform::WaitForAnyEvent(events, waitTimeout_)) {
            case kMessage:
                OnEvent_LogMessage();
                break;
            case kChange:
                OnEvent_LogChange();
                break;
            case kConfigUpdate:
                OnEvent_UpdateConfig();
                break;
            case kOpenFail:
                OnEvent_LogOpenFail();
                // Removing the entry is possible only because it is the last: the indexes of the
                // other events stay as they are.
                events.pop_back();  // once per run
                break;
            case platform::kWaitTimeout:
                OnTimeout();
                break;
            // Covers the stop event as well as a result that is neither an index handled above nor
            // a timeout, such as a failed wait.
            default:
                return;
        }
    }
}

void CKzLogMonitor::EndRun() {
    OnEvent_Stop();
    resumeState_.Close();
    ReleaseMonitorRight();
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::Run End");
}

bool CKzLogMonitor::GetMonitorRight() {
    if (rightEvent_)
        return true;
    // The event is never set or waited for; that it exists is what marks the right as taken. A
    // failed creation and a right held elsewhere both return false, and Run tries again after
    // kRightRetryMs.
    std::unique_ptr<platform::NamedEvent> event =
        platform::CreateNamedEvent(rightName_, platform::EventReset::kManual, false, nullptr);
    if (!event) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogMonitor::GetMonitorRight failed: %u",
                      platform::GetLastError());
        return false;
    }
    if (event->AlreadyExisted()) {
        // The handle must be dropped at once: kept, it would hold the event in existence after the
        // real holder left, and no monitor could ever get the right.
        event.reset();
        KZLOGEX_TRACE(kLevelInfo,
                      L"CKzLogMonitor::GetMonitorRight another process get right, wait");
        return false;
    }
    rightEvent_ = std::move(event);
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::GetMonitorRight Success");
    return true;
}

void CKzLogMonitor::ReleaseMonitorRight() {
    rightEvent_.reset();
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::ReleaseMonitorRight");
}

bool CKzLogMonitor::LoadConfig() {
    if (!config_) {
        config_.reset(new (std::nothrow) CKzLogConfig);
        if (!config_)
            return false;
        config_->path = configPath_;
        config_->Load();
    }
    // The active section is chosen before publishing, so that the control block receives the
    // current choice.
    config_->CheckActiveConfig();
    host_.LogCtrl().Publish(config_.get());
    return true;
}

void CKzLogMonitor::Resume() {
    const std::wstring directory = CKzLogFileManager::Instance()->LogDirectory();
    if (!directory.empty())
        resumeState_.Open(CKzLogResumeState::PathFor(directory, loggerName_));
    if (LogParamBlock* block = host_.LogCtrl().Block(); block && LoadShared(block->logDone) != 0)
        return;
    CShareLogFile& session = host_.LogSession();
    // The resume message lies in the session; a process that has not logged yet has not
    // adopted it.
    session.TryCreate();
    LogQueueMessage message{};
    if (session.PeekMessage(message)) {
        ResumeFile(message.p1, message.p2, nullptr);
        return;
    }
    const std::optional<ResumePoint> point = resumeState_.Load();
    if (!point)
        return;
    if (point->kind == ResumePoint::kFile)
        ResumeFile(point->fileKey, point->position, &*point);
    else if (point->kind == ResumePoint::kSeries)
        seriesPosition_ = point->position;
}

void CKzLogMonitor::ResumeFile(std::uint32_t key, std::uint32_t position,
                               const ResumePoint* point) {
    std::optional<std::wstring> path =
        CKzLogFileManager::Instance()->PathForKey(key, kLogFileExtension);
    auto file = std::make_unique<CKzLogFile>();
    CShareLogFile& session = host_.LogSession();
    const std::uint32_t dataSize = session.DataSize();
    // The file is cut back to what the record says only while the ring still holds the text
    // that follows; else it keeps what it has.
    const bool held =
        dataSize != 0 && session.WriteCounter() - position <= dataSize - dataSize / 32;
    const bool opened =
        path && (point && held ? file->Reopen(*path, point->savedTotal, point->rollSize)
                               : file->Open(*path));
    if (!opened) {
        // The file is gone: a new one goes on where it ended.
        if (point)
            seriesPosition_ = position;
        return;
    }
    file->readPosition = position;
    file->fileKey = key;
    file_ = std::move(file);
    SaveResumePoint(true);
}

void CKzLogMonitor::SaveResumePoint(bool now) {
    ResumePoint point;
    if (file_) {
        point = {ResumePoint::kFile, file_->fileKey, file_->SavedPosition(), file_->SavedTotal(),
                 file_->RollSize()};
    } else if (seriesPosition_) {
        point = {ResumePoint::kSeries, 0, *seriesPosition_, 0, 0};
    }
    resumeState_.Save(point, now);
    const ResumePoint& saved = resumeState_.Saved();
    if (saved.kind != ResumePoint::kNone)
        host_.LogSession().ClearConsumed(saved.position);
}

std::unique_ptr<CKzLogFile> CKzLogMonitor::CreateLogFile() {
    std::optional<EngineFileName> name = CKzLogFileManager::Instance()->NewName(kLogFileExtension);
    if (!name)
        return nullptr;
    auto file = std::make_unique<CKzLogFile>();
    if (!file->CreateFile(name->path))
        return nullptr;
    // Kept so that OnEvent_Stop can name this file to the next holder by its key alone.
    file->fileKey = name->key;
    return file;
}

void CKzLogMonitor::OnEvent_LogMessage() {
    LogQueueMessage message{};
    // One signal can stand for several messages, so the queue is read until it yields no more.
    // Other ids, such as the resume message, are passed over.
    while (host_.LogSession().GetMessage(queueIndex_, message)) {
        if (message.id == LogMsg_SaveLog) {
            DisposeLogFile(message);
        } else if (message.id == LogMsg_DumpFile) {
            DisposeDumpFile(message);
        }
    }
}

void CKzLogMonitor::OnEvent_LogChange() {
    CShareLogFile& session = host_.LogSession();
    if (!session.IsAdopted() && !session.TryCreate())
        return;
    CKzLogTaskConfig* task = config_ ? config_->ActiveConfig() : nullptr;
    if (task == nullptr || task->fileSize == 0)
        return;
    if (!file_) {
        file_ = CreateLogFile();
        if (!file_)
            return;
        const std::uint32_t counter = session.WriteCounter();
        if (seriesPosition_) {
            file_->readPosition = *seriesPosition_;
            seriesPosition_.reset();
        } else if (file_->readPosition == 0 && counter > kRingBackfillBytes) {
            file_->readPosition = counter - kRingBackfillBytes;
        }
        SaveResumePoint(true);
    }
    const std::uint32_t size = task->fileSize * 1024;
    file_->SetRollSize(size);
    file_->limit = task->IsCrcTask() ? CKzLogFile::kNoLimit : size;
    const std::uint32_t pending = file_->SaveShareLog_Stepwise(session);
    SaveResumePoint(false);
    if (task->IsLogTask() && CheckLogComplete() == 1) {
        KZLOGEX_TRACE(kLevelTrace,
                      L"CKzLogMonitor::OnEvent_LogChange, Log completed, change to default "
                      L"timeout: %u ms",
                      waitTimeout_);
    } else if (pending > 0) {
        waitTimeout_ = kBusyWaitMs;
    }
}

int CKzLogMonitor::CheckLogComplete() {
    if (!file_)
        return -1;
    if (file_->limit > file_->SavedTotal())
        return 0;
    // The bytes read past the limit were not written: the next file begins with them.
    seriesPosition_ = file_->SavedPosition();
    file_->Close();
    host_.NotifyFileDone(kFileDoneLog, file_->Path().c_str(), 0, 0, kMatchSizeLimit);
    file_.reset();
    SaveResumePoint(true);
    MarkDone(kCompleteLog);
    return 1;
}

void CKzLogMonitor::DisposeLogFile(const LogQueueMessage& message) {
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::DisposeLogFile Begin");
    LogParamBlock* block = host_.LogCtrl().Block();
    const std::optional<MatchKind> match =
        block ? MatchTrigger(*block, message.p1, message.p2) : std::nullopt;
    if (!match) {
        if (block)
            platform::AtomicExchange(&block->logDone, 0u);
        KZLOGEX_TRACE(kLevelWarn, L"CKzLogMonitor::DisposeLogFile failed, CrcKey not match");
        return;
    }
    std::unique_ptr<CKzLogFile> fresh;
    CKzLogFile* file = file_.get();
    if (file == nullptr) {
        fresh = CreateLogFile();
        if (!fresh) {
            KZLOGEX_TRACE(kLevelWarn, L"CKzLogMonitor::DisposeLogFile CreateLogFile failed");
            return;
        }
        file = fresh.get();
    }
    if (!file->SaveUpTo(message.p3, host_.LogSession())) {
        if (block)
            platform::AtomicExchange(&block->logDone, 0u);
        if (fresh)
            fresh->DiscardBuffers();  // the file stays on disk as far as it was written
        KZLOGEX_TRACE(kLevelError,
                      L"CKzLogMonitor::DisposeLogFile SaveShareLog failed, maybe log lost");
        return;
    }
    file->Close();
    const std::wstring path = file->Path();
    host_.NotifyFileDone(kFileDoneLog, path.c_str(), message.p1, message.p2, *match);
    if (!fresh) {
        file_.reset();
        SaveResumePoint(true);
    }
    MarkDone(kCompleteCrc);
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::DisposeLogFile success: %s", path.c_str());
}

void CKzLogMonitor::DisposeDumpFile(const LogQueueMessage& message) {
    CKzLogCtrl& ctrl = host_.LogCtrl();
    LogParamBlock* block = ctrl.Block();
    // Without a control block the key counts as 0, so only a message whose p2 is 0 passes.
    const std::uint32_t key = block ? LoadShared(block->logCrc) : 0;
    if (message.p2 != key) {
        if (block)
            platform::AtomicExchange(&block->dumpDone, 0u);
        KZLOGEX_TRACE(kLevelWarn, L"CKzLogMonitor::DisposeDumpFile failed, CrcKey not match");
        return;
    }
    std::optional<std::wstring> path =
        CKzLogFileManager::Instance()->PathForKey(message.p1, kDumpFileExtension);
    if (!path)
        return;
    host_.NotifyFileDone(kFileDoneDump, path->c_str(), message.p2, message.p3, ctrl.GetDumpType());
    MarkDone(kCompleteDump);
}

void CKzLogMonitor::OnEvent_UpdateConfig() {
    if (!config_)
        return;
    config_->Load();
    config_->CheckActiveConfig();
    // Published even when the active index is unchanged, since the reload may have changed values
    // inside the same section. CheckActiveConfig, in contrast, publishes only a changed index.
    host_.LogCtrl().Publish(config_.get());
    host_.LogInternal(kMonitorSource, L"OnEvent_UpdateConfig: %u", config_->activeIndex);
}

void CKzLogMonitor::OnEvent_LogOpenFail() {
    KZLOGEX_TRACE(kLevelInfo,
                  L"CKzLogMonitor::OnEvent_LogOpenFail, Maybe Safe mem cause it, Try Create it "
                  L"for another process to Open it");
    CShareLogFile& session = host_.LogSession();
    if (!session.IsAdopted())
        session.TryCreate();
}

void CKzLogMonitor::OnTimeout() {
    if (waitTimeout_ == kIdleWaitMs) {
        ++slowTicks_;
    } else {
        // Falls back to the idle wait; OnEvent_LogChange below shortens it again while text is
        // pending. A hundred waits of 10 ms add up to one idle wait of 1000 ms, so slowTicks_
        // advances at about the same pace in both modes.
        waitTimeout_ = kIdleWaitMs;
        if (++fastTicks_ == kFastTicksPerSlowTick) {
            ++slowTicks_;
            fastTicks_ = 0;
        }
    }
    if (slowTicks_ == kCleanupSlowTicks)
        CKzLogFileManager::Instance()->CleanupByAge(config_ ? config_->fileTimeout : 0);
    // True at 299, 599 and so on, so the first check comes after 299 idle waits and not at the
    // start.
    if (slowTicks_ % kConfigCheckPeriod == kConfigCheckPeriod - 1)
        CheckActiveConfig();
    if (file_)
        OnEvent_LogChange();
}

int CKzLogMonitor::CheckActiveConfig() {
    if (!config_)
        return 0;
    const std::uint32_t before = config_->activeIndex;
    config_->CheckActiveConfig();
    if (config_->activeIndex == before)
        return 0;
    host_.LogCtrl().Publish(config_.get());
    KZLOGEX_TRACE(kLevelInfo,
                  L"CKzLogMonitor::CheckActiveConfig Active Config Changed from %d to %d",
                  static_cast<int>(before), static_cast<int>(config_->activeIndex));
    return 1;
}

void CKzLogMonitor::MarkDone(std::uint32_t bit) {
    CKzLogTaskConfig* task = config_ ? config_->ActiveConfig() : nullptr;
    if (task == nullptr)
        return;
    // The bit has to be set first, because UpdateCompleteTime judges by it whether the task is
    // finished. Saving comes before the check, which may make another section the active one. Bits
    // of other finished parts are kept.
    task->completeFlag |= bit;
    task->UpdateCompleteTime();
    task->Save();
    CheckActiveConfig();
}

void CKzLogMonitor::OnEvent_Stop() {
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogMonitor::OnEvent_Stop");
    if (!file_)
        return;
    host_.LogSession().PostMessage({LogMsg_ResumeFile, file_->fileKey, file_->readPosition, 0});
    // Should the message be lost, the next monitor finds the same place in the record.
    file_->BufferToFile(file_->CachedBuffers());
    SaveResumePoint(true);
    file_->Close();
    file_.reset();
}

}  // namespace KZLOGEX
