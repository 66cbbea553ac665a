// The process's owner of the log control block (LogParamBlock): maps it, fills it from
// KzLogEx.ini when this process creates it, and answers the front's questions: is a level
// wanted, is a statement discarded, which dump type is configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "logex/LogParamBlock.h"
#include "logex/SharedMapping.h"
#include "logex/SharedWord.h"
#include "platform/sync.h"

namespace KZLOGEX {

class CKzLogConfig;

// The fifth value of a log file's completion notice.
enum MatchKind : std::uint32_t {
    kMatchSizeLimit = 0,     // a size-limited collection file was completed
    kMatchAnyStatement = 1,  // LogCrc and LogParam both accept any statement
    kMatchExact = 2,         // the trigger's key matched LogCrc
};

// How a statement of this key and parameter meets the block's trigger: exactly (a key other
// than 0 that LogCrc names, with the parameter that LogParam asks for or any when it is 0), as
// one of any statement (LogCrc and LogParam both CKzLogDefaultConfig::kAnyTrigger), or not.
// The front that claims a trigger and the monitor that saves its log both ask this.
std::optional<MatchKind> MatchTrigger(const LogParamBlock& block, std::uint32_t key,
                                      std::uint32_t parameter);

class CKzLogCtrl {
  public:
    // A process whose creation failed tries to open the block again at most this often.
    static constexpr std::uint32_t kCreateRetryMs = 1000;

    enum InitResult : int {
        kInitMapped = 1,
        kInitFailed = 0,        // creating or opening failed
        kInitLockTimeout = -1,  // the process-local lock was not had within 100 ms
    };
    enum CreateResult : int {
        kCreateAlreadyMapped = 0,  // this object holds a mapping already
        kCreateCreated = 1,
        kCreateOpened = 2,
        kCreateNoName = -4,
        kCreateOpenFailed = -2,  // opening failed after a failed creation
        kCreateFailed = -1,
        kCreateMapViewFailed = -3,
        kCreateViewTooSmall = -7,  // an opened block too small to hold its fields
    };

    CKzLogCtrl() = default;
    CKzLogCtrl(const CKzLogCtrl&) = delete;
    CKzLogCtrl& operator=(const CKzLogCtrl&) = delete;

    virtual void SetDumpType(std::uint32_t value);
    virtual std::uint32_t GetDumpType();

    InitResult Init(std::wstring_view name, std::wstring_view dir);
    CreateResult CreateImp();
    // One attempt without waiting; whether the block is mapped.
    bool TryCreate();
    bool IsNeedDispose(int level);
    // A quick no without any other work: the mapped block holds a level for lines or for
    // statistics, and neither admits this one. A block whose two levels are 0 (logging off, or
    // a view cut short elsewhere, which reads zeros) is left to IsNeedDispose.
    bool RefusesLevel(int level) const {
        const Adoption* adoption = block_.Published();
        if (adoption == nullptr)
            return false;
        const auto* block = reinterpret_cast<const LogParamBlock*>(adoption->view->data());
        const std::int32_t logLevel = LoadShared(block->logLevel);
        const std::int32_t statsLevel = LoadShared(block->statsLevel);
        return (logLevel > 0 || statsLevel > 0) && logLevel < level && statsLevel < level;
    }
    // True while the block is missing.
    bool IsDiscarded(std::uint32_t key);
    // Copies the active configuration into the block; plain stores, no lock.
    void Publish(CKzLogConfig* config);

    // The mapped block, or null; for the monitor, which clears the done flags. Null as well
    // once the block's file was cut short under this process's view (the block then counts as
    // missing until TryCreate maps it anew).
    LogParamBlock* Block() const {
        const Adoption* adoption = block_.Live();
        return adoption ? reinterpret_cast<LogParamBlock*>(adoption->view->data()) : nullptr;
    }

    // The result of the latest CreateImp, for diagnostics.
    CreateResult LastCreateResult() const { return lastCreateResult_.load(); }

    // Set by the front while this process runs the monitor.
    std::uint32_t monitorRunning = 0;

  private:
    using Adoption = AdoptedMapping<>::Adoption;

    CreateResult CreateBlock();
    static void PublishInto(LogParamBlock& block, const CKzLogConfig& config);

    AdoptedMapping<> block_;
    std::atomic<std::uint32_t> lastCreateTick_{0};
    std::uint32_t createLock_ = 0;
    std::uint32_t createFailed_ = 0;
    std::wstring name_;
    std::wstring dir_;
    platform::CriticalSection lock_{4000};
    std::set<std::uint32_t> discardSet_;
    std::uint32_t discardStamp_ = 0;
    std::atomic<CreateResult> lastCreateResult_{kCreateAlreadyMapped};
};

}  // namespace KZLOGEX
