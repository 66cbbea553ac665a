#include "modlog/GroupSync.h"

#include <algorithm>

namespace modlog {

void GroupSync::WaitDurable(std::uint64_t record) {
    std::unique_lock<std::mutex> hold(mutex_);
    while (durable_ < record) {
        if (flushing_) {
            flushed_.wait(hold);
            continue;
        }
        flushing_ = true;
        hold.unlock();
        const std::uint64_t covered = collect_(files_);
        for (const SharedFile& file : files_)
            file->Flush();
        // A file that a roll replaced is closed here, by its last holder, outside every lock.
        files_.clear();
        hold.lock();
        durable_ = std::max(durable_, covered);
        flushing_ = false;
        flushed_.notify_all();
    }
}

}  // namespace modlog
