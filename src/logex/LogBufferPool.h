// Fixed-size buffers for the log file's cache. The pool hands buffers out, takes them back
// and keeps at most a few spare ones; every buffer it handed out or keeps dies with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace KZLOGEX {

class LogBufferPool;

inline constexpr std::uint32_t kLogBufferBytes = 0x8000;

struct LogBuffer {
    LogBufferPool* pool;
    std::uint32_t capacity;  // kLogBufferBytes
    std::uint32_t used;
    std::uint8_t data[kLogBufferBytes];

    std::uint32_t Room() const { return capacity - used; }
};

class LogBufferPool {
  public:
    static constexpr std::size_t kMaxFreeBuffers = 16;

    LogBufferPool() = default;
    ~LogBufferPool();
    LogBufferPool(const LogBufferPool&) = delete;
    LogBufferPool& operator=(const LogBufferPool&) = delete;

    // An empty buffer: a spare one, or a new one; null when memory cannot be had.
    LogBuffer* Take();
    // Keeps the buffer as a spare while there are fewer than kMaxFreeBuffers, else deletes it.
    void Give(LogBuffer* buffer);
    // Deletes the spare buffers; returns how many.
    std::size_t FreeSpares();

    std::size_t SpareCount() const { return free_.size(); }
    std::size_t HandedOutCount() const { return handedOut_.size(); }

  private:
    std::uint32_t bufferSize_ = kLogBufferBytes;
    std::size_t maxFree_ = kMaxFreeBuffers;
    std::vector<LogBuffer*> free_;
    std::set<LogBuffer*> handedOut_;
};

}  // namespace KZLOGEX
