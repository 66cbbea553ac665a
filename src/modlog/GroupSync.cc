#include "modlog/GroupSync.h"

#include <algorithm>
#include <thread>

namespace modlog {
namespace {

using Clock = std::chrono::steady_clock;

// How long a flush about to start waits for the writers it expects: this share of the last
// flush.
constexpr int kGatherShare = 4;
// A writer that waits for a flush sleeps until this share of the flush's expected time is
// left, then watches for its end, so that it is back at once to write its next record; it
// sleeps again when the flush overruns by its whole expected time.
constexpr int kWatchShare = 4;

}  // namespace

void GroupSync::WaitDurable(std::uint64_t record, Waiter waiter) {
    const int writers = waiter == Waiter::kWriter ? 1 : 0;
    std::unique_lock<std::mutex> hold(mutex_);
    waiting_ += writers;
    while (durable_ < record) {
        if (!flushing_) {
            Flush(hold);
            continue;
        }
        const Clock::time_point now = Clock::now();
        const Clock::time_point expectedEnd = flushStarted_ + lastFlush_;
        if (now < expectedEnd - lastFlush_ / kWatchShare) {
            flushed_.wait_until(hold, expectedEnd - lastFlush_ / kWatchShare);
        } else if (now < expectedEnd + lastFlush_) {
            hold.unlock();
            std::this_thread::yield();
            hold.lock();
        } else {
            flushed_.wait(hold);
        }
    }
    waiting_ -= writers;
}

void GroupSync::Flush(std::unique_lock<std::mutex>& hold) {
    flushing_ = true;
    flushStarted_ = Clock::now();
    const Clock::time_point gatherUntil = flushStarted_ + lastFlush_ / kGatherShare;
    const std::uint64_t gatherUpTo = durable_ + lastWaiting_;
    hold.unlock();
    while ((coming_.load(std::memory_order_acquire) > 0 || written_.load() < gatherUpTo) &&
           Clock::now() < gatherUntil) {
        std::this_thread::yield();
    }
    const std::uint64_t covered = collect_(files_);
    for (const SharedFile& file : files_)
        file->Flush();
    // A file that a roll replaced is closed here, by its last holder, outside every lock.
    files_.clear();
    hold.lock();
    lastFlush_ = Clock::now() - flushStarted_;
    lastWaiting_ = static_cast<std::uint64_t>(waiting_);
    durable_ = std::max(durable_, covered);
    flushing_ = false;
    flushed_.notify_all();
}

}  // namespace modlog
