#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void PrepareStopRequests() {
    const sigset_t set = StopSignals();
    // Threads started later inherit the mask, so only sigwait below sees the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void WaitForStopRequest() {
    const sigset_t set = StopSignals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
}

void RequestStop() {
    kill(getpid(), SIGTERM);
}

}  // namespace platform
