// This process's views of shared files, known by their addresses: the lock words that lie in them
// find the file on which their holders leave marks (word_lock_posix.cc), and a view whose file
// another process cuts short does not take the process down with it.
//
// An access to a page that a shrunk file no longer covers raises SIGBUS. The layer's handler,
// installed with the first registered view in front of the handler the process had, maps private
// zero pages over the whole view, marks it vanished and lets the access complete on them; the
// operation that made it sees IsViewVanished and fails. Faults elsewhere go to the handler that
// was there before (or the default action).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace platform::posix {

// Registers a view of the file open as fd, which stays open while the view is registered;
// mark_fd, when not -1, is another open file description of the same file, through which the
// holders of lock words in the view mark themselves (word_lock_posix.cc). Returns the view's
// slot, or -1 when the table is full (the view then works unprotected).
int RegisterView(void* begin, std::size_t size, int fd, int mark_fd = -1);
// Forgets the view; the caller unmaps it afterwards.
void UnregisterView(int slot);

// The state of a registered view's slot, which the view keeps to ask cheaply whether its file
// was cut short under it; for -1 a state that never changes.
const std::atomic<int>& ViewStateOf(int slot);
inline constexpr int kViewVanishedState = 3;
inline bool IsViewVanished(const std::atomic<int>& state) {
    return state.load(std::memory_order_relaxed) == kViewVanishedState;
}

struct ViewAddress {
    int fd;
    int markFd;
    std::size_t offset;  // of the address within the file
};
// The registered, intact view that holds the address.
std::optional<ViewAddress> FindView(const void* address);

// For a SIGBUS handler of the process (a crash guard that runs before this layer's handler): true
// when the fault lay in a registered view, which now shows zero pages, so that the faulting
// access may be repeated. Async-signal-safe.
bool RepairVanishedView(const void* address);

}  // namespace platform::posix
