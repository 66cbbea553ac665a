/*
 * Takes a lock word by repeated attempts with yields between them, within a time limit. A guard
 * tracks one word at a time, so each attempt first releases what it holds.
 */
#include "logex/SpinLock.h"

#include "platform/clock.h"
#include "platform/word_lock.h"

namespace KZLOGEX {

bool CSpinLock::TryAcquire(std::uint32_t* word) {
    Release();
    word_ = word;
    acquired_ = platform::TryLockWord(word);
    return acquired_;
}

bool CSpinLock::Acquire(std::uint32_t* word) {
    const std::uint32_t start = platform::TickCount();
    if (TryAcquire(word))
        return true;
    // The unsigned difference stays right when the tick counter wraps.
    while (platform::TickCount() - start <= kAcquireTimeoutMs) {
        platform::YieldThread();
        if (TryAcquire(word))
            return true;
    }
    return false;
}

void CSpinLock::Release() {
    if (acquired_)
        platform::UnlockWord(word_);
    acquired_ = false;
}

}  // namespace KZLOGEX
