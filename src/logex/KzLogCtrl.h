// The process's owner of the log control block (LogParamBlock): maps it, fills it from
// KzLogEx.ini when this process creates it, and answers the front's questions: is a level
// wanted, is a statement discarded, which dump type is configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "logex/LogParamBlock.h"
#include "platform/named_object.h"
#include "platform/sync.h"

namespace KZLOGEX {

class CKzLogConfig;

class CKzLogCtrl {
  public:
    // A process whose creation failed tries to open the block again at most this often.
    static constexpr std::uint32_t kCreateRetryMs = 1000;

    CKzLogCtrl() = default;
    ~CKzLogCtrl();
    CKzLogCtrl(const CKzLogCtrl&) = delete;
    CKzLogCtrl& operator=(const CKzLogCtrl&) = delete;

    virtual void SetDumpType(std::uint32_t value);
    virtual std::uint32_t GetDumpType();

    // 1 when the block is mapped, 0 when creating or opening failed, -1 when the process-local
    // lock was not had within 100 ms.
    int Init(std::wstring_view name, std::wstring_view dir);
    // 0 a mapping exists already, 1 created, 2 opened, -4 no name, -2 opening failed after a
    // failed creation, -1 creation failed, -3 mapping the view failed, -7 view not writable.
    int CreateImp();
    // One attempt without waiting; whether the block is mapped.
    bool TryCreate();
    bool IsNeedDispose(int level);
    // True while the block is missing.
    bool IsDiscarded(std::uint32_t key);
    // Copies the active configuration into the block; plain stores, no lock.
    void Publish(CKzLogConfig* config);

    // The mapped block, or null; for the monitor, which clears the done flags.
    LogParamBlock* Block() const { return block_.load(std::memory_order_acquire); }

    // The result of the latest CreateImp, for diagnostics.
    int LastCreateResult() const { return lastCreateResult_.load(); }

    // Set by the front while this process runs the monitor.
    std::uint32_t monitorRunning = 0;

  private:
    int CreateBlock();

    std::unique_ptr<platform::NamedMapping> mapping_;
    std::unique_ptr<platform::MappedView> view_;
    std::atomic<LogParamBlock*> block_{nullptr};
    std::atomic<std::uint32_t> lastCreateTick_{0};
    std::uint32_t createLock_ = 0;
    std::uint32_t createFailed_ = 0;
    std::wstring name_;
    std::wstring dir_;
    platform::CriticalSection lock_{4000};
    std::set<std::uint32_t> discardSet_;
    std::uint32_t discardStamp_ = 0;
    std::atomic<int> lastCreateResult_{0};
};

}  // namespace KZLOGEX
