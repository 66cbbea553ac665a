// The debugger output on POSIX: one write per line to stderr, or to the named file opened for
// appending, so that lines of several processes stay whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debug_output.h"
#include "platform/debug_output_sink.h"
#include "platform/handle.h"
#include "platform/posix/descriptor.h"
#include "platform/text.h"

namespace platform {
namespace {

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

void debug_output_sink::Write(std::wstring_view text) {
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

}  // namespace platform
