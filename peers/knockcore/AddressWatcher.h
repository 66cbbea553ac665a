// The address watcher: a thread of the SDK's own that runs a check right after it starts, then
// every interval and whenever it is poked, until it is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace knockcore {

class AddressWatcher {
  public:
    explicit AddressWatcher(std::function<void()> check) : check_(std::move(check)) {}
    ~AddressWatcher() { Stop(); }
    AddressWatcher(const AddressWatcher&) = delete;
    AddressWatcher& operator=(const AddressWatcher&) = delete;

    // False when it runs already, or when the module cannot be kept loaded for its thread (see
    // platform::KeepLoadedForOwnThreads: on Windows the module stays loaded once it started).
    bool Start(std::uint32_t interval_ms);
    // Ends the thread and waits for it; false when it was not running, or when called from the
    // watcher's own thread (it cannot wait for itself).
    bool Stop();
    bool IsRunning() const;
    // Runs the check soon, without waiting for the interval.
    void Poke();

  private:
    void Run(std::uint64_t generation, std::uint32_t interval_ms);

    const std::function<void()> check_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    // Each start gets a new generation and each stop ends it, so that a thread still finishing
    // after Stop never mistakes a later Start for its own.
    std::uint64_t generation_ = 0;
    bool poked_ = false;
};

}  // namespace knockcore
