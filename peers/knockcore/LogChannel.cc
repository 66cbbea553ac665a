/*
 * Runs the log callback outside the lock while counting the calls in progress, so that Set can
 * swap the callback and then wait for other threads to leave the old one.
 */
#include "LogChannel.h"

namespace knockcore {
namespace {

// The channel whose callback this thread is running, if any.
thread_local const LogChannel* t_emitting = nullptr;

}  // namespace

void LogChannel::Set(SpaLogCallback callback, std::int32_t mode) {
    std::unique_lock lock(mutex_);
    callback_ = callback;
    mode_ = mode;
    // This thread's own call cannot end while Set waits: with one other thread inside,
    // callsRunning_ is 2 and Set waits for 1.
    const int own_calls = t_emitting == this ? 1 : 0;
    idle_.wait(lock, [&] { return callsRunning_ <= own_calls; });
}

void LogChannel::Emit(const std::string& line) {
    SpaLogCallback callback;
    std::int32_t mode;
    {
        std::lock_guard lock(mutex_);
        if (callback_ == nullptr || mode_ == 0)
            return;
        callback = callback_;
        mode = mode_;
        ++callsRunning_;
    }
    const LogChannel* outer = t_emitting;
    t_emitting = this;
    callback(mode, line.c_str());
    t_emitting = outer;
    {
        std::lock_guard lock(mutex_);
        --callsRunning_;
    }
    idle_.notify_all();
}

}  // namespace knockcore
