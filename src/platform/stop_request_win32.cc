// Stop requests on Windows are the console's control events: Ctrl+C, Ctrl+Break, the console
// window closed, and the system shutting down. The system calls the handler on a thread of its
// own for each event; the handler only sets an event, and the watcher's thread calls the
// function. For a close or a shutdown the system ends the process as soon as the handler
// returns, so the handler does not return: the program ends on its own within the time the
// system gives it. A user's log-off is not a stop request (a service sees every user's).
//
// The handler stays registered once a watcher was made, and the request event stays: a request
// that comes after the watcher is gone is taken and kept instead of ending the program half-way
// through its own shutdown. There are no broken-pipe signals to silence here: a write to a
// closed connection fails by itself.
#include <windows.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/stop_request.h"
#include "platform/win32/owned_handle.h"

namespace platform {
namespace {

// Set by the handler, for the life of the process.
HANDLE g_request = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    ::SetEvent(g_request);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

// Registers the handler once; false when the system refused it.
bool InterceptRequests() {
    static std::once_flag once;
    static bool intercepted = false;
    std::call_once(once, [] {
        g_request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        intercepted = g_request != nullptr && ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    });
    // A program started in a process group of its own starts with Ctrl+C ignored.
    return intercepted && ::SetConsoleCtrlHandler(nullptr, FALSE);
}

}  // namespace

struct StopRequestWatcher::State {
    std::function<void()> onStop;
    win32::OwnedHandle closing;
    std::thread thread;
};

StopRequestWatcher::StopRequestWatcher(std::function<void()> onStop)
    : state_(std::make_unique<State>()) {
    state_->onStop = std::move(onStop);
    state_->closing.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (state_->closing == nullptr || !InterceptRequests())
        return;
    try {
        state_->thread = std::thread([state = state_.get()] {
            const HANDLE events[] = {g_request, state->closing.get()};
            if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 &&
                ::WaitForSingleObject(state->closing.get(), 0) == WAIT_TIMEOUT)
                state->onStop();
        });
    } catch (const std::system_error&) {
    }
}

StopRequestWatcher::~StopRequestWatcher() {
    if (!state_->thread.joinable())
        return;
    ::SetEvent(state_->closing.get());
    state_->thread.join();
}

bool StopRequestWatcher::IsWatching() const {
    return state_->thread.joinable();
}

}  // namespace platform
