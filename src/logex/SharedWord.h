// Plain aligned 32-bit loads and stores of words that other threads or processes write without
// a lock (the control block's fields): single instructions here, but stated as atomic so that
// the compiler neither tears nor caches them.
#pragma once

#include <atomic>
#include <cstdint>

namespace KZLOGEX {

template <typename Word>
Word LoadShared(const Word& word) {
    return std::atomic_ref<Word>(const_cast<Word&>(word)).load(std::memory_order_relaxed);
}

template <typename Word>
void StoreShared(Word& word, Word value) {
    std::atomic_ref<Word>(word).store(value, std::memory_order_relaxed);
}

}  // namespace KZLOGEX
