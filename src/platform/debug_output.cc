// The debugger output's capture for tests, the same on every platform, before each side's sink.
#include "platform/debug_output.h"

#include <atomic>
#include <mutex>

#include "platform/debug_output_sink.h"
#include "platform/test_hooks.h"

namespace platform {
namespace {

std::mutex& CaptureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(std::wstring_view)>& Capture() {
    static std::function<void(std::wstring_view)> capture;
    return capture;
}

// Whether a capture is set, read without the mutex: the log writes a line here for every
// record, and without a capture its threads need not meet on the mutex.
std::atomic<bool>& CaptureSet() {
    static std::atomic<bool> set{false};
    return set;
}

}  // namespace

void OutputDebugText(std::wstring_view text) {
    if (CaptureSet().load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(CaptureMutex());
        if (Capture())
            Capture()(text);
    }
    debug_output_sink::Write(text);
}

void SetDebugOutputCapture(std::function<void(std::wstring_view)> capture) {
    std::lock_guard<std::mutex> lock(CaptureMutex());
    Capture() = std::move(capture);
    CaptureSet().store(static_cast<bool>(Capture()), std::memory_order_release);
}

}  // namespace platform
