#include "AddressWatcher.h"

#include <chrono>

#include "platform/module.h"

namespace knockcore {
namespace {

// An address inside this module.
void ModuleAnchor() {}

}  // namespace

bool AddressWatcher::Start(std::uint32_t interval_ms) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return false;
    // The destructor waits for the thread, which an unload on Windows would never let end: the
    // module stays loaded instead.
    if (!platform::KeepLoadedForOwnThreads(reinterpret_cast<const void*>(&ModuleAnchor)))
        return false;
    const std::uint64_t generation = ++generation_;
    poked_ = false;
    thread_ = std::thread([this, generation, interval_ms] { Run(generation, interval_ms); });
    return true;
}

bool AddressWatcher::Stop() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
            return false;
        ++generation_;
        // The thread is moved out so that it can be joined without the lock, which Run needs in
        // order to finish.
        finished = std::move(thread_);
    }
    wake_.notify_all();
    finished.join();
    return true;
}

bool AddressWatcher::IsRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void AddressWatcher::Poke() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

void AddressWatcher::Run(std::uint64_t generation, std::uint32_t interval_ms) {
    std::unique_lock lock(mutex_);
    while (generation_ == generation) {
        // Cleared before the check, so a poke arriving during it leads to another round at once.
        poked_ = false;
        lock.unlock();
        check_();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(interval_ms),
                       [&] { return generation_ != generation || poked_; });
    }
}

}  // namespace knockcore
