// A bounded spin lock over a 32-bit word (0 free, 1 held) that may lie in process memory or in
// shared memory. The guard releases only what it acquired, when it is destroyed or on Release.
// A word in a session's mapping whose holder died or froze is taken over after a while
// (platform/word_lock.h), so that no process can wedge the others for good.
#pragma once

#include <cstdint>

namespace KZLOGEX {

class CSpinLock {
  public:
    // How long Acquire keeps trying (yielding between attempts) before it gives up.
    static constexpr std::uint32_t kAcquireTimeoutMs = 100;

    CSpinLock() = default;
    ~CSpinLock() { Release(); }
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

    bool Acquire(std::uint32_t* word);
    bool TryAcquire(std::uint32_t* word);
    void Release();

  private:
    std::uint32_t* word_ = nullptr;
    bool acquired_ = false;
};

}  // namespace KZLOGEX
