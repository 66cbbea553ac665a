#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

struct StopRequestWatcher::State {
    sigset_t signals;
    std::function<void()> onStop;
    std::atomic<bool> closing{false};
    std::thread thread;
};

StopRequestWatcher::StopRequestWatcher(std::function<void()> onStop)
    : state_(std::make_unique<State>()) {
    state_->onStop = std::move(onStop);
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    // The requests stay blocked for good: one that arrives after the watcher is gone stays
    // pending instead of ending the program half-way through its own shutdown.
    if (::pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr) != 0)
        return;
    ::signal(SIGPIPE, SIG_IGN);
    try {
        state_->thread = std::thread([state = state_.get()] {
            int received = 0;
            while (::sigwait(&state->signals, &received) != 0) {
            }
            if (!state->closing.load())
                state->onStop();
        });
    } catch (const std::system_error&) {
    }
}

StopRequestWatcher::~StopRequestWatcher() {
    if (!state_->thread.joinable())
        return;
    state_->closing.store(true);
    // Wakes the watcher's wait, unless a request already ended it.
    ::pthread_kill(state_->thread.native_handle(), SIGTERM);
    state_->thread.join();
}

bool StopRequestWatcher::IsWatching() const {
    return state_->thread.joinable();
}

}  // namespace platform
