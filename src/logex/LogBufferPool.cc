/*
 * Recycles log buffers through two containers: a buffer moves from free_ to handedOut_ in Take and
 * back in Give, so each pointer sits in at most one of them and the destructor deletes it once.
 */
#include "logex/LogBufferPool.h"

#include <new>

namespace KZLOGEX {

LogBufferPool::~LogBufferPool() {
    for (LogBuffer* buffer : handedOut_)
        delete buffer;
    FreeSpares();
}

LogBuffer* LogBufferPool::Take() {
    LogBuffer* buffer = nullptr;
    if (!free_.empty()) {
        buffer = free_.back();
        free_.pop_back();
    } else {
        buffer = new (std::nothrow) LogBuffer;
        if (buffer == nullptr)
            return nullptr;
        buffer->pool = this;
        buffer->capacity = bufferSize_;
    }
    buffer->used = 0;
    try {
        handedOut_.insert(buffer);
    } catch (const std::bad_alloc&) {
        // A reused spare has already left free_, so deleting it here leaves no dangling pointer
        // behind.
        delete buffer;
        return nullptr;
    }
    return buffer;
}

void LogBufferPool::Give(LogBuffer* buffer) {
    // A second Give of a spare buffer finds nothing to erase and is ignored.
    if (buffer == nullptr || handedOut_.erase(buffer) == 0)
        return;
    if (free_.size() < maxFree_) {
        free_.push_back(buffer);
    } else {
        delete buffer;
    }
}

std::size_t LogBufferPool::FreeSpares() {
    const std::size_t count = free_.size();
    for (LogBuffer* buffer : free_)
        delete buffer;
    free_.clear();
    return count;
}

}  // namespace KZLOGEX
