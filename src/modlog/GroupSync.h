// Durability shared by the writers of one log (group commit): records are numbered in the order
// they are written, and one flush covers every record written before it started, in whichever
// of the log's files it went to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "modlog/LogFileRoll.h"

namespace modlog {

class GroupSync {
  public:
    // Gives the number of the last record written and adds the files that hold records not yet
    // flushed; called under no lock of this object, by one flush at a time.
    using Collect = std::function<std::uint64_t(std::vector<SharedFile>& files)>;

    // written: the number of the last record written, as collect gives it.
    GroupSync(const std::atomic<std::uint64_t>& written, Collect collect)
        : written_(written), collect_(std::move(collect)) {}

    // Who waits: a writer, whose next record the next flush expects, or a caller that writes
    // none (the background flusher, the log's end).
    enum class Waiter { kWriter, kNoWriter };

    // Returns once a flush that started after the record was written has ended: a flush in
    // progress is waited for, and when it does not cover the record the caller runs the next.
    // Flush errors end the wait too: the log reports no error.
    void WaitDurable(std::uint64_t record, Waiter waiter);

    // Held by a writer on its way to a record that it will wait for, until the record is
    // written. A flush about to start waits a little (a share of the last flush's time) for such
    // writers, and for a record from each of the writers that waited for the last flush, so that
    // one flush takes the records of every busy writer along.
    class Arrival {
      public:
        explicit Arrival(GroupSync& sync) : sync_(&sync) {
            sync.coming_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Arrival() { Arrived(); }
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;

        void Arrived() {
            if (sync_ != nullptr)
                sync_->coming_.fetch_sub(1, std::memory_order_release);
            sync_ = nullptr;
        }

      private:
        GroupSync* sync_;
    };

  private:
    // Runs one flush; called with mutex_ held and returns with it held.
    void Flush(std::unique_lock<std::mutex>& hold);

    const std::atomic<std::uint64_t>& written_;
    Collect collect_;
    std::mutex mutex_;
    std::condition_variable flushed_;
    std::uint64_t durable_ = 0;
    bool flushing_ = false;
    std::vector<SharedFile> files_;  // the running flush's, reused
    std::chrono::steady_clock::time_point flushStarted_{};
    std::chrono::steady_clock::duration lastFlush_{};  // with its wait for writers
    int waiting_ = 0;                                  // writers in WaitDurable now
    std::uint64_t lastWaiting_ = 0;                    // writers waiting when the last flush ended
    std::atomic<int> coming_{0};
};

}  // namespace modlog
