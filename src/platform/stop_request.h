// A request from outside to end the program: SIGINT or SIGTERM here (Ctrl+C or a console close
// on Windows). While a StopRequestWatcher exists such a request no longer ends the process;
// the watcher calls its function instead, once, on a thread of its own. From its creation on, a
// write to a connection that the other end has closed fails instead of ending the process.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class StopRequestWatcher {
  public:
    // Create it before any other thread of the program: threads started later inherit the
    // blocked requests, so that only the watcher receives them. At most one per process.
    explicit StopRequestWatcher(std::function<void()> onStop);
    ~StopRequestWatcher();
    StopRequestWatcher(const StopRequestWatcher&) = delete;
    StopRequestWatcher& operator=(const StopRequestWatcher&) = delete;

    // False when the requests could not be intercepted; they then end the process as before.
    bool IsWatching() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
