/*
 * Carries a log record from a caller to the shared ring. Write filters it by level, works out its
 * statement key, claims pending triggers, formats the line, offers it to the extension, and
 * appends it and acts on the triggers only if the extension declines. Threads meet at three
 * places: control block words are read and claimed atomically, lock_ guards changes to the
 * extension and the update event behind atomic pointers, and session adoption has its own spin
 * lock.
 */
#include "logex/ShareLogger.h"

#include <cstring>
#include <cwchar>
#include <optional>
#include <string_view>
#include <utility>

#include "logex/DumpWriter.h"
#include "logex/EngineTrace.h"
#include "logex/GetEvent.h"
#include "logex/KzLogFileManager.h"
#include "logex/LogLevels.h"
#include "logex/LogLine.h"
#include "logex/LogSession.h"
#include "logex/ObjectName.h"
#include "logex/SharedWord.h"
#include "logex/SpinLock.h"
#include "logex/StatementKey.h"
#include "platform/clock.h"
#include "platform/com_ref.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"

namespace KZLOGEX {
namespace {

constexpr std::uint32_t kOutputLongHeader = 1;  // OutputFlag bit 0

// The part after the last '\', and of that the part after the last '/'.
const wchar_t* SourceBaseName(const wchar_t* source) {
    // The result points into the caller's string, so it lives as long as that does. For "a\b/c.cc"
    // the first step leaves "b/c.cc" and the second "c.cc"; a path that ends in a separator gives
    // an empty name.
    if (source == nullptr)
        return nullptr;
    if (const wchar_t* backslash = std::wcsrchr(source, L'\\'))
        source = backslash + 1;
    if (const wchar_t* slash = std::wcsrchr(source, L'/'))
        source = slash + 1;
    return source;
}

std::wstring FileNameOf(const std::wstring& path, std::size_t max_chars) {
    // max_chars counts the terminator, so a limit of 64 keeps 63 characters.
    return platform::BaseName(path).substr(0, max_chars - 1);
}

}  // namespace

// The address of a function in this code finds the module that contains it, which can differ from
// the host executable named by processName_.
CShareLogger::CShareLogger()
    : moduleName_(FileNameOf(platform::ModulePathOf(reinterpret_cast<const void*>(&ShareLogger)),
                             kModuleNameChars)),
      processName_(platform::BaseName(platform::HostExecutablePath())),
      commandLine_(platform::ProcessCommandLine()) {}

CShareLogger::~CShareLogger() {
    // The monitor's thread logs through this object: it ends before anything here goes.
    monitor_.Shutdown();
    // The published pointer goes before its owner frees the event, so that it does not dangle.
    updateEvent_.store(nullptr);
    updateEventOwner_.reset();
    // Gives back the use that AddExtend counted for the installation itself.
    if (ILogExtend* extension = extension_.exchange(nullptr))
        GiveBack(extension, extensionUses_);
}

platform::HRESULT KZ_STDCALL CShareLogger::QueryInterface(const platform::GUID& iid,
                                                          void** object) {
    return platform::QueryInterfaceOf<IKzLogEx>(this, IID_IKzLogEx, iid, object);
}

// Null arguments count as empty strings. The log files are set up by directory first, and by
// logger name only if that does not succeed.
int KZ_STDCALL CShareLogger::Init(const wchar_t* loggerName, const wchar_t* loggerDir) {
    const std::wstring_view name = loggerName ? loggerName : L"";
    const std::wstring_view dir = loggerDir ? loggerDir : L"";
    ctrl_.Init(name, dir);
    session_.Init(name);
    monitor_.SetLogger(name, dir);
    CKzLogFileManager* files = CKzLogFileManager::Instance();
    if (!files->InitByLoggerDir(dir))
        files->Init(name);
    platform::CriticalSectionLock lock(lock_);
    // The first non-empty name stays, since GetUpdateConfigEvent may already have made an event
    // under it. The lock covers its reads of the string.
    if (eventLoggerName_.empty())
        eventLoggerName_ = std::wstring(name.substr(0, kLoggerNameChars - 1));
    return 1;
}

int KZ_STDCALL CShareLogger::StartMonitor(std::uint32_t cookie) {
    // Set before Start, so that whatever the monitor runs already reads 1.
    platform::AtomicStore(&ctrl_.monitorRunning, 1u);
    monitor_.Start(cookie);
    return 0;
}

int KZ_STDCALL CShareLogger::StopMonitor(std::uint32_t cookie) {
    platform::AtomicStore(&ctrl_.monitorRunning, 0u);
    monitor_.Stop(cookie);
    return 0;
}

platform::NamedEvent* CShareLogger::GetUpdateConfigEvent() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished event, without taking the lock.
    if (platform::NamedEvent* event = updateEvent_.load(std::memory_order_acquire))
        return event;
    platform::CriticalSectionLock lock(lock_);
    // Another thread may have made the event between the load above and the lock.
    if (updateEventOwner_)
        return updateEventOwner_.get();
    // Neither this nor a failed GetEvent is remembered, so a later call tries again, for example
    // once Init has supplied a name.
    if (eventLoggerName_.empty())
        return nullptr;
    std::unique_ptr<platform::NamedEvent> event = GetEvent(kLogConfigUpdateEvent, eventLoggerName_);
    if (!event) {
        KZLOGEX_TRACE(kLevelError, L"CShareLogger::GetUpdateConfigEvent Error : %u",
                      platform::GetLastError());
        return nullptr;
    }
    updateEventOwner_ = std::move(event);
    updateEvent_.store(updateEventOwner_.get(), std::memory_order_release);
    return updateEventOwner_.get();
}

bool KZ_STDCALL CShareLogger::NotifyConfigUpdate() {
    platform::NamedEvent* event = GetUpdateConfigEvent();
    return event != nullptr && event->Set();
}

bool KZ_STDCALL CShareLogger::IsNeedDispose(int level) {
    return ctrl_.IsNeedDispose(level);
}

std::uint32_t CShareLogger::CheckTrigger(std::uint32_t key, std::uint32_t parameter) {
    LogParamBlock* block = key != 0 ? ctrl_.Block() : nullptr;
    return block ? CheckTrigger(*block, key, parameter) : 0;
}

// Each trigger is claimed by moving its done word from 0 to 1, so of two records that match at the
// same moment one gets the flag and the other finds 1. The two claims are independent: a record
// can return 3 for both, or 2 when the log was claimed earlier but the dump is still pending.
std::uint32_t CShareLogger::CheckTrigger(LogParamBlock& block, std::uint32_t key,
                                         std::uint32_t parameter) {
    if (key == 0)
        return 0;  // a line whose caller keeps no statement key claims nothing
    const std::optional<MatchKind> match = MatchTrigger(block, key, parameter);
    if (!match)
        return 0;
    const bool exact = *match == kMatchExact;
    std::uint32_t flags = 0;
    if (platform::AtomicCompareExchange(&block.logDone, 1u, 0u) == 0)
        flags |= kTriggerLog;
    // A dump needs an exact match and a non-zero dump type. These are tested before the exchange,
    // so that a weaker match does not use up the claim.
    if (exact && LoadShared(block.dumpType) != 0 &&
        platform::AtomicCompareExchange(&block.dumpDone, 1u, 0u) == 0) {
        flags |= kTriggerDump;
    }
    return flags;
}

// Once adopted, the session stays adopted: only a process without it pays for the throttle.
// Attempts are serialised: a thread that logs while another adopts the session waits for that
// attempt (at most the spin lock's bound) instead of losing its line to the throttle.
void CShareLogger::TryAdoptSession(int level) {
    if (session_.IsAdopted())
        return;
    CSpinLock attempt;
    // The second look at the session catches a thread that waited here while another adopted it.
    if (!attempt.Acquire(&adoptLock_) || session_.IsAdopted())
        return;
    const std::uint32_t now = platform::TickCount();
    const std::uint32_t last = lastAdoptTick_.load(std::memory_order_relaxed);
    // With the last attempt at tick 10000, ticks up to 10500 are skipped and 10501 tries again. A
    // tick below the last one means that the counter wrapped, and the attempt goes ahead; the
    // 64-bit sum keeps the limit itself from wrapping.
    if (level >= kLevelInfo && last <= now &&
        std::uint64_t{now} <= std::uint64_t{last} + kAdoptRetryMs)
        return;
    // Stored before the attempt, so that a failed one also starts the waiting time.
    lastAdoptTick_.store(now, std::memory_order_relaxed);
    session_.TryCreate();
}

void KZ_STDCALL CShareLogger::Write(LogRecord* record) {
    // The size is checked before any other field is read, because a smaller record may not contain
    // them all.
    if (record == nullptr || record->size < kLogRecordSize)
        return;
    // Changed in the record itself, so the key, the header and the extension work with the same
    // base name.
    record->source = SourceBaseName(record->source);
    StatementKeyCache* const caller_cache = record->keyCache;
    std::uint32_t key = 0;
    if (caller_cache != nullptr) {
        // Zero means not yet computed. Threads racing here store the same value, as the key
        // depends only on the source name and format, so no lock is needed.
        key = LoadShared(caller_cache->key);
        if (key == 0) {
            key = StatementKey(record->source, record->wideFormat, record->narrowFormat);
            StoreShared(caller_cache->key, key);
        }
    }

    const int level = record->level;
    LogParamBlock* block = ctrl_.Block();
    if (block == nullptr || level <= 0)
        return;
    // With a log level of 3 and a statistics level of 5, a keyed record of level 4 goes to the
    // statistics as unexpanded format text, and is neither formatted nor appended. It leaves
    // before CheckTrigger, so it claims nothing.
    if (LoadShared(block->logLevel) < level) {
        if (LoadShared(block->statsLevel) >= level && key != 0)
            Statistic(ExtensionUse(*this), *record, key, nullptr);
        return;
    }
    TryAdoptSession(level);
    // Claimed before formatting, because a claimed trigger switches the header to its long form.
    std::uint32_t flags = CheckTrigger(*block, key, record->parameter);

    const platform::LocalTime now = platform::GetLocalTime();
    // Captures by reference, so a second call picks up a changed level, key and flags, while the
    // time stays that of the first.
    const auto format_line = [&](wchar_t* line, std::uint32_t& error_code) {
        const LineHeader header{
            record->level,
            key != 0 && (flags != 0 || (LoadShared(block->outputFlag) & kOutputLongHeader)),
            key,
            record->parameter,
            static_cast<unsigned>(now.hour),
            static_cast<unsigned>(now.minute),
            static_cast<unsigned>(now.second),
            static_cast<unsigned>(now.milliseconds),
            processName_.c_str(),
            platform::CurrentProcessId(),
            platform::CurrentThreadId(),
            record->module,
            record->source,
            record->line,
            record->function};
        return FormatLineMessage(*record, line, FormatHeader(header, line), error_code);
    };
    wchar_t line[kLineChars];
    std::uint32_t error_code = 0;
    std::size_t length = format_line(line, error_code);

    // A failed format is logged at FATAL with its statement key; a record without a cache gets
    // a holder of the front's for this call, so that the extension finds the key.
    StatementKeyCache own_cache{0};
    if (error_code != 0) {
        bool reformat = true;
        if (key == 0) {
            key = StatementKey(record->source, record->wideFormat, record->narrowFormat);
            own_cache.key = key;
            record->keyCache = &own_cache;
            // The first check ran with key 0 and claimed nothing, so overwriting flags loses no
            // claim.
            flags = CheckTrigger(*block, key, record->parameter);
        } else if (level == kLevelFatal) {
            // A keyed FATAL record already has the header that a second pass would give it.
            reformat = false;
        }
        if (reformat) {
            record->level = kLevelFatal;
            length = format_line(line, error_code);
        }
    }

    bool taken = false;
    {
        // One use of the extension for both of its calls.
        ExtensionUse use(*this);
        // Reads the level from the record again, as a failed format may have raised it to FATAL.
        if (record->level > 0 && record->level <= LoadShared(block->statsLevel) && key != 0)
            Statistic(use, *record, key, line);
        taken = use && use->OnLine(record, line) != 0;
    }
    if (!taken) {
        if (flags & kTriggerLog)
            AppendTrigger(line, length, key, record->parameter);
        else
            AppendLine(line, length);
        // Comes after the append, so the line that set off the dump is already handed to the
        // session.
        if (flags & kTriggerDump)
            DumpOnTrigger(ctrl_, session_, key, record->parameter);
    }
    // own_cache ends with this call, so the record must not keep pointing to it.
    record->keyCache = caller_cache;
}

void CShareLogger::AppendLine(const wchar_t* line, std::size_t length) {
    char bytes[kLineUtf8Bytes];
    const std::size_t count = LineToRingBytes(std::wstring_view(line, length), bytes);
    session_.AppendLog(bytes, static_cast<std::uint32_t>(count));
}

void CShareLogger::AppendTrigger(const wchar_t* line, std::size_t length, std::uint32_t key,
                                 std::uint32_t parameter) {
    const std::string block = TriggerBlock(std::wstring_view(line, length), commandLine_);
    // Without a block the plain line still goes out, and the save message is posted either way.
    if (block.empty())
        AppendLine(line, length);
    else
        session_.AppendLog(block.data(), static_cast<std::uint32_t>(block.size()));
    // Read after the append, so that the position takes in what was just written; without a
    // session it is 0.
    const std::uint32_t position = session_.IsAdopted() ? session_.WriteCounter() : 0;
    session_.PostMessage({LogMsg_SaveLog, key, parameter, position});
}

// The text is the formatted line if there is one, else the wide format, else the narrow format
// converted, else null. A key on the discard list reports nothing.
void CShareLogger::Statistic(const ExtensionUse& use, LogRecord& record, std::uint32_t key,
                             const wchar_t* line) {
    if (!use || ctrl_.IsDiscarded(key))
        return;
    if (line != nullptr || record.wideFormat != nullptr) {
        use->OnStatistic(&record, line != nullptr ? line : record.wideFormat);
        return;
    }
    if (record.narrowFormat == nullptr) {
        use->OnStatistic(&record, nullptr);
        return;
    }
    // The bound limits how far a long narrow format is read. The converted text lasts only until
    // OnStatistic returns.
    const std::wstring text = NarrowMessageToWide(
        std::string_view(record.narrowFormat, strnlen(record.narrowFormat, kStatisticNarrowBytes)));
    use->OnStatistic(&record, text.c_str());
}

CShareLogger::ExtensionUse::ExtensionUse(CShareLogger& front) {
    // Most processes never set an extension: they do not take the lock on every line.
    if (front.extension_.load(std::memory_order_acquire) == nullptr)
        return;
    platform::CriticalSectionLock lock(front.lock_);
    // Read again under the lock, since RemoveExtend may have cleared it. While it is still set,
    // the installation's own use keeps the counter above zero, so the increment cannot touch a
    // freed one.
    extension_ = front.extension_.load();
    if (extension_ != nullptr) {
        uses_ = front.extensionUses_;
        platform::AtomicIncrement(uses_);
    }
}

CShareLogger::ExtensionUse::~ExtensionUse() {
    if (extension_ != nullptr)
        GiveBack(extension_, uses_);
}

// The counter starts at 1 for the installation, and each ExtensionUse adds 1. Whoever brings it to
// 0 releases the extension and frees the counter, so this needs no lock.
void CShareLogger::GiveBack(ILogExtend* extension, std::uint32_t* uses) {
    if (platform::AtomicDecrement(uses) == 0) {
        extension->Release();
        delete uses;
    }
}

bool KZ_STDCALL CShareLogger::AddExtend(ILogExtend* extension) {
    // Logged before the lock is taken, so that formatting and appending happen outside it.
    LogInternal(L"ShareLogger", L"AddExtend: %p", static_cast<void*>(extension));
    platform::CriticalSectionLock lock(lock_);
    // One extension at a time: while one is set, another is refused until RemoveExtend has cleared
    // it.
    if (extension_.load() != nullptr || extension == nullptr)
        return false;
    // The counter and the reference are in place before the pointer is published.
    extensionUses_ = new std::uint32_t(1);
    extension->AddRef();
    extension_.store(extension, std::memory_order_release);
    return true;
}

bool KZ_STDCALL CShareLogger::RemoveExtend(ILogExtend* extension) {
    ILogExtend* taken = nullptr;
    std::uint32_t* uses = nullptr;
    {
        platform::CriticalSectionLock lock(lock_);
        if (extension == nullptr || extension != extension_.load())
            return false;
        // From here no new use can start, so the counter can only fall. It leaves with the
        // pointer, and an extension added during the wait gets its own.
        taken = extension_.exchange(nullptr);
        uses = std::exchange(extensionUses_, nullptr);
    }
    const std::uint32_t start = platform::TickCount();
    // A count above 1 means calls in flight. A removal from inside the extension's own callback
    // waits the full time, as that call is counted too. On timeout the last call to end does the
    // release.
    while (platform::AtomicLoad(uses) > 1 && platform::TickCount() - start <= kRemoveExtendWaitMs) {
        platform::YieldThread();
    }
    GiveBack(taken, uses);
    return true;
}

void CShareLogger::NotifyFileDone(std::uint32_t kind, const wchar_t* path,
                                  std::uint32_t statementKey, std::uint32_t parameter,
                                  std::uint32_t match) {
    ExtensionUse use(*this);
    if (use)
        use->OnFileDone(kind, path, statementKey, parameter, match);
}

// The record has no key cache, so its key is 0: it claims no trigger and reaches no statistics
// unless its format fails.
void CShareLogger::LogInternal(const wchar_t* source, const wchar_t* format, ...) {
    LogRecord record{kLogRecordSize, nullptr, kLevelInfo, 0,      moduleName_.c_str(), source, 0,
                     nullptr,        format,  nullptr,    nullptr};
    va_list arguments;
    va_start(arguments, format);
    record.arguments = &arguments;
    Write(&record);
    va_end(arguments);
}

}  // namespace KZLOGEX
