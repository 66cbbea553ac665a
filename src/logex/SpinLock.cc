#include "logex/SpinLock.h"

#include "platform/clock.h"
#include "platform/sync.h"

namespace KZLOGEX {

bool CSpinLock::TryAcquire(std::uint32_t* word) {
    Release();
    word_ = word;
    acquired_ = platform::AtomicCompareExchange<std::uint32_t>(word, 1, 0) == 0;
    return acquired_;
}

bool CSpinLock::Acquire(std::uint32_t* word) {
    const std::uint32_t start = platform::TickCount();
    if (TryAcquire(word))
        return true;
    while (platform::TickCount() - start <= kAcquireTimeoutMs) {
        platform::YieldThread();
        if (TryAcquire(word))
            return true;
    }
    return false;
}

void CSpinLock::Release() {
    if (acquired_)
        platform::AtomicExchange<std::uint32_t>(word_, 0);
    acquired_ = false;
}

}  // namespace KZLOGEX
