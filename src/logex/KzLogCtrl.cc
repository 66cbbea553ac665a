/*
 * Maps the named shared block of log settings and answers from it which statements need handling,
 * are discarded or fire the trigger. Init fixes the name and directory and makes the first
 * attempt; while no block is mapped, IsNeedDispose retries at intervals. Both attempt creation
 * under createLock_, whereas lock_ guards the name, the directory and the discard set. A new block
 * is filled from the configuration file through PublishInto, which Publish also uses to update it.
 */
#include "logex/KzLogCtrl.h"

#include <algorithm>

#include "logex/DiscardCrc.h"
#include "logex/EngineTrace.h"
#include "logex/KzLogConfig.h"
#include "logex/LogLevels.h"
#include "logex/LoggerPath.h"
#include "logex/ObjectName.h"
#include "logex/SharedMapping.h"
#include "logex/SharedWord.h"
#include "logex/SpinLock.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/machine.h"

namespace KZLOGEX {
namespace {

// Counts the processes' first lookups while the block is missing (traced once).
std::atomic<std::uint32_t> g_missingBlockNotices{0};

}  // namespace

// Trigger parameter 0 accepts every parameter: with logCrc 77 and logParam 0, key 77 matches
// exactly whatever its parameter, while logParam 5 needs parameter 5. Key 0 is excluded, or it
// would match a trigger whose logCrc is 0.
std::optional<MatchKind> MatchTrigger(const LogParamBlock& block, std::uint32_t key,
                                      std::uint32_t parameter) {
    // Each word is read once, so both tests below judge the same values even if another process
    // stores new ones meanwhile.
    const std::uint32_t log_crc = LoadShared(block.logCrc);
    const std::uint32_t log_param = LoadShared(block.logParam);
    if (key != 0 && key == log_crc && (log_param == parameter || log_param == 0))
        return kMatchExact;
    // Both words must hold the any-trigger value; one alone does not match every statement.
    if (log_crc == CKzLogDefaultConfig::kAnyTrigger &&
        log_param == CKzLogDefaultConfig::kAnyTrigger)
        return kMatchAnyStatement;
    return std::nullopt;
}

void CKzLogCtrl::SetDumpType(std::uint32_t value) {
    if (LogParamBlock* block = Block())
        StoreShared(block->dumpType, value);
}

std::uint32_t CKzLogCtrl::GetDumpType() {
    LogParamBlock* block = Block();
    return block ? LoadShared(block->dumpType) : 0;
}

CKzLogCtrl::InitResult CKzLogCtrl::Init(std::wstring_view name, std::wstring_view dir) {
    if (Block())
        return kInitMapped;
    {
        platform::CriticalSectionLock lock(lock_);
        // The first call fixes name and directory; a later Init with other arguments keeps them.
        if (name_.empty()) {
            name_ = MakeObjectName(name, kLogParamSuffix);
            dir_ = std::wstring(dir.substr(0, platform::kMaxPath - 1));
        }
    }
    CSpinLock spin;
    if (!spin.Acquire(&createLock_)) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogCtrl::Init Lock failed!!");
        return kInitLockTimeout;
    }
    // Another thread may have mapped the block while this one waited for the lock.
    if (Block())
        return kInitMapped;
    CreateImp();
    // The outcome is judged by whether a block is mapped now; the detailed reason stays in
    // lastCreateResult_.
    const InitResult mapped = Block() ? kInitMapped : kInitFailed;
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogCtrl::Init %s, Dir=%s, result: %d", name_.c_str(),
                  dir_.c_str(), mapped);
    return mapped;
}

CKzLogCtrl::CreateResult CKzLogCtrl::CreateImp() {
    const CreateResult result = CreateBlock();
    lastCreateResult_.store(result);
    return result;
}

CKzLogCtrl::CreateResult CKzLogCtrl::CreateBlock() {
    KZLOGEX_TRACE(kLevelTrace, L"CKzLogCtrl::CreateImp Begin");
    // Stamped before anything can fail, so IsNeedDispose spaces its retries from unsuccessful
    // attempts too.
    lastCreateTick_.store(platform::TickCount());
    block_.RetireVanished();
    if (block_.Holds())
        return kCreateAlreadyMapped;
    std::wstring name;
    std::wstring dir;
    {
        // Works on copies so that lock_ is not held while the mapping is made and the
        // configuration file is read.
        platform::CriticalSectionLock lock(lock_);
        name = name_;
        dir = dir_;
    }
    if (name.empty())
        return kCreateNoName;

    // The creator fills the block before any other process can open it.
    auto initialise = [&dir](std::uint8_t* bytes, std::size_t) {
        auto* block = reinterpret_cast<LogParamBlock*>(bytes);
        // The size is stored even when no configuration can be loaded; the other fields then keep
        // the mapping's initial contents.
        StoreShared(block->size, kLogParamUsedBytes);
        CKzLogConfig config;
        config.path = MakeLoggerPath(dir, kConfigFileName).value_or(L"");
        if (config.Load()) {
            config.CheckActiveConfig();
            PublishInto(*block, config);
        }
    };
    SharedMapping shared =
        OpenOrCreateSharedMapping(name, kLogParamBlockBytes, createFailed_ != 0, initialise);
    switch (shared.failure) {
        case SharedMapping::Failure::kNone:
            break;
        case SharedMapping::Failure::kOpen:
        case SharedMapping::Failure::kBusy:
            KZLOGEX_TRACE(kLevelError, L"CKzLogCtrl::CreateImp OpenFileMapping %s Error : %u",
                          name.c_str(), shared.error);
            return kCreateOpenFailed;
        case SharedMapping::Failure::kCreate:
            KZLOGEX_TRACE(kLevelError, L"CKzLogCtrl::CreateImp CreateFileMapping %s Error : %u",
                          name.c_str(), shared.error);
            // Remembered for good: each later attempt passes this flag to
            // OpenOrCreateSharedMapping.
            createFailed_ = 1;
            return kCreateFailed;
        case SharedMapping::Failure::kMapView:
            KZLOGEX_TRACE(kLevelError, L"CKzLogCtrl::CreateImp MapViewOfFile error: %u",
                          shared.error);
            return kCreateMapViewFailed;
    }
    // An opened block was sized by whoever created it. One too small for the fields is refused
    // before block_ adopts it, since reading them would run past the view.
    if (!shared.created && shared.view->size() < kLogParamUsedBytes) {
        KZLOGEX_TRACE(kLevelFatal, L"CKzLogCtrl::CreateImp IsBadWritePtr, total log disabled");
        return kCreateViewTooSmall;
    }
    // Read before the move below gives shared away.
    const bool created = shared.created;
    block_.Adopt(std::move(shared), {});
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogCtrl::CreateImp success");
    return created ? kCreateCreated : kCreateOpened;
}

// Does not wait when another thread is already creating; the result is then simply whether a block
// is mapped at this moment.
bool CKzLogCtrl::TryCreate() {
    CSpinLock spin;
    if (spin.TryAcquire(&createLock_))
        CreateImp();
    return Block() != nullptr;
}

bool CKzLogCtrl::IsNeedDispose(int level) {
    LogParamBlock* block = Block();
    if (!block) {
        if (g_missingBlockNotices.load() == 0) {
            KZLOGEX_TRACE(kLevelWarn,
                          L"CKzLogCtrl::IsNeedDispose: we maybe has no SECURITY right, wait other "
                          L"create it, try open it!");
            g_missingBlockNotices.fetch_add(1);
        }
        // Between attempts the statement is turned down at once, which keeps logging cheap while
        // the block is missing. A current tick below the stored one, such as 4990 after 5000, does
        // not count as waiting and leads to a new attempt.
        const std::uint64_t last = lastCreateTick_.load();
        const std::uint64_t now = platform::TickCount();
        if (last <= now && now <= last + kCreateRetryMs)
            return false;
        if (!TryCreate())
            return false;
        block = Block();
    }
    // Either level is enough: with logLevel 3 and statsLevel 5, level 4 is needed and level 6 is
    // not. Levels of 0 or below never are.
    return level > 0 &&
           (LoadShared(block->logLevel) >= level || LoadShared(block->statsLevel) >= level);
}

bool CKzLogCtrl::IsDiscarded(std::uint32_t key) {
    LogParamBlock* block = Block();
    // Without a block every statement counts as discarded.
    if (!block)
        return true;
    platform::CriticalSectionLock lock(lock_);
    const std::uint32_t stamp = LoadShared(block->discardStamp);
    if (!Block())
        return true;  // the stamp came from a view that vanished under the read
    // The file is read only when the published stamp differs from the one last handled, so editing
    // the file has no effect here until a publication changes the stamp. Without a usable path the
    // set becomes empty.
    if (stamp != discardStamp_) {
        std::optional<std::wstring> path = MakeLoggerPath(dir_, kConfigFileName);
        ParseDiscardCrc(path ? ReadDiscardCrc(*path) : std::wstring(), discardSet_);
        discardStamp_ = stamp;
    }
    // Key 0 is never found, because ParseDiscardCrc does not insert it.
    return discardSet_.count(key) != 0;
}

void CKzLogCtrl::Publish(CKzLogConfig* config) {
    LogParamBlock* block = Block();
    if (block && config)
        PublishInto(*block, *config);
}

void CKzLogCtrl::PublishInto(LogParamBlock& block, const CKzLogConfig& config) {
    const CKzLogTaskConfig* task = nullptr;
    // Chooses by activeIndex as CKzLogConfig::ActiveConfig does, which cannot be called on a const
    // configuration. An unknown index returns before the first store and leaves the block as it
    // was.
    switch (config.activeIndex) {
        case kConfigDefault:
            task = &config.defaultConfig;
            break;
        case kConfigCloud:
            task = &config.cloudConfig;
            break;
        case kConfigLocal:
            task = &config.localConfig;
            break;
        default:
            return;
    }
    StoreShared(block.discardStamp, config.DiscardStamp());
    StoreShared(block.activeKind, task->kind);
    StoreShared(block.logLevel, task->logLevel);
    StoreShared(block.statsLevel, task->statsLevel);
    StoreShared(block.logCrc, task->logCrc);
    StoreShared(block.logParam, task->logParam);
    StoreShared(block.dumpType, task->dumpType);
    StoreShared(block.outputFlag, task->outputFlag);
    // Both done flags are worked out at this moment and stored as 1 or 0; readers see the state as
    // of the last publication.
    StoreShared(block.logDone, task->IsLogAndCrcDone() ? 1u : 0u);
    StoreShared(block.dumpDone, task->IsDumpDone() ? 1u : 0u);
}

}  // namespace KZLOGEX
