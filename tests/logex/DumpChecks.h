// What the dump writer's tests share: a second thread for the dump to show, and finding a thread
// and a module in a dump.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/MinidumpReader.h"

namespace kzdumptest {

// The streams of a dump's memory: a normal dump's ranges, and a full-memory dump's.
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kMemory64ListStream = 9;

// A thread that waits until the object goes away, so that a dump has more than one thread.
class WaitingThread {
  public:
    WaitingThread() : thread_([this] { Wait(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
    }
    ~WaitingThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::uint32_t Id() const { return id_; }

  private:
    void Wait() {
        std::unique_lock lock(mutex_);
        id_ = platform::CurrentThreadId();
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stop_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool stop_ = false;
    std::uint32_t id_ = 0;
    std::thread thread_;
};

inline const kztest::MinidumpFile::Thread* FindThread(
    const std::vector<kztest::MinidumpFile::Thread>& threads, std::uint32_t id) {
    for (const auto& t : threads) {
        if (t.threadId == id)
            return &t;
    }
    return nullptr;
}

inline const kztest::MinidumpFile::Module* ModuleOf(
    const std::vector<kztest::MinidumpFile::Module>& modules, std::uint64_t address) {
    for (const auto& m : modules) {
        if (address >= m.base && address - m.base < m.size)
            return &m;
    }
    return nullptr;
}

}  // namespace kzdumptest
