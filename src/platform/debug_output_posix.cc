// The debugger output on POSIX: one write per line to stderr, or to the named file opened for
// appending, so that lines of several processes stay whole.
#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "platform/posix/descriptor.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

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

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void OutputDebugText(std::wstring_view text) {
    if (CaptureSet().load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(CaptureMutex());
        if (Capture())
            Capture()(text);
    }
    const char* target = std::getenv(kDebugOutputVariable);
    if (target == nullptr || *target == '\0')
        return;
    std::string line = WideToUtf8(text) + "\n";
    if (std::strcmp(target, "stderr") == 0) {
        WriteAll(STDERR_FILENO, line);
        return;
    }
    Handle file = posix::Adopt(::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
    if (file.IsOpen())
        WriteAll(posix::Descriptor(file), line);
}

void SetDebugOutputCapture(std::function<void(std::wstring_view)> capture) {
    std::lock_guard<std::mutex> lock(CaptureMutex());
    Capture() = std::move(capture);
    CaptureSet().store(static_cast<bool>(Capture()), std::memory_order_release);
}

}  // namespace platform
