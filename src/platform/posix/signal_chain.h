// Handing a fault signal on from one of this layer's handlers to the action the process had
// installed before it.
#pragma once

#include <signal.h>

namespace platform::posix {

// A fault of the thread's own execution, not the same signal sent by kill, raise or sigqueue.
inline bool IsSynchronousFault(const siginfo_t* info) {
    return info != nullptr && info->si_code > 0;
}

// Calls previous's handler and returns false. Without one, restores the default action and
// returns true: a fault then returns to its instruction and raises itself again, so that a core
// dump or a debugger sees the place where it happened, and a signal that was sent is raised
// again.
inline bool PassOnToPrevious(const struct sigaction& previous, int signal, siginfo_t* info,
                             void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return false;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return false;
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    if (!IsSynchronousFault(info))
        raise(signal);
    return true;
}

}  // namespace platform::posix
