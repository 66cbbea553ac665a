// Critical sections and interlocked operations on aligned 32-bit words, which may lie in
// shared memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

// Recursive, like a Win32 critical section. The spin count is accepted for the record.
class CriticalSection {
  public:
    explicit CriticalSection(unsigned spin_count = 0) { (void)spin_count; }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

  private:
    std::recursive_mutex mutex_;
};

using CriticalSectionLock = std::lock_guard<CriticalSection>;

template <typename Word>
concept AtomicWord = (sizeof(Word) == 4 || sizeof(Word) == 8) && std::is_integral_v<Word>;

// Returns the value found before the operation, as Win32's InterlockedCompareExchange does.
template <AtomicWord Word>
Word AtomicCompareExchange(Word* target, Word exchange, Word comparand) {
    std::atomic_ref<Word> ref(*target);
    ref.compare_exchange_strong(comparand, exchange, std::memory_order_seq_cst);
    return comparand;
}

// Returns the previous value.
template <AtomicWord Word>
Word AtomicExchange(Word* target, Word value) {
    return std::atomic_ref<Word>(*target).exchange(value, std::memory_order_seq_cst);
}

// Return the new value.
template <AtomicWord Word>
Word AtomicIncrement(Word* target) {
    return std::atomic_ref<Word>(*target).fetch_add(1, std::memory_order_seq_cst) + 1;
}
template <AtomicWord Word>
Word AtomicDecrement(Word* target) {
    return std::atomic_ref<Word>(*target).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

template <AtomicWord Word>
Word AtomicLoad(const Word* target) {
    return std::atomic_ref<Word>(*const_cast<Word*>(target)).load(std::memory_order_seq_cst);
}
template <AtomicWord Word>
void AtomicStore(Word* target, Word value) {
    std::atomic_ref<Word>(*target).store(value, std::memory_order_seq_cst);
}

}  // namespace platform
