// Durability shared by the writers of one log (group commit): records are numbered in the order
// they are written, and one flush covers every record written before it started, in whichever
// of the log's files it went to.
#pragma once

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

    explicit GroupSync(Collect collect) : collect_(std::move(collect)) {}

    // Returns once a flush that started after the record was written has ended: a flush in
    // progress is waited for, and when it does not cover the record the caller runs the next.
    // Flush errors end the wait too: the log reports no error.
    void WaitDurable(std::uint64_t record);

  private:
    Collect collect_;
    std::mutex mutex_;
    std::condition_variable flushed_;
    std::uint64_t durable_ = 0;
    bool flushing_ = false;
    std::vector<SharedFile> files_;  // the running flush's, reused
};

}  // namespace modlog
