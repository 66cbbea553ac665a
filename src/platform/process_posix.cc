// Processes on POSIX: /proc lists them and links their executables; a debugger is a tracer
// (a non-zero TracerPid).
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/posix/directory_stream.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kProcFolder = "/proc";

}  // namespace

// The value of the Win32 pseudo handle; it is no descriptor and needs no closing.
ProcessHandle CurrentProcessHandle() {
    return -1;
}

namespace {

// The ids are system calls; each thread keeps them until the process forks, which gives the
// child new ones.
std::atomic<std::uint32_t> g_forkGeneration{1};
// Exists for its initializer, which registers the handler during static initialization; the
// handler runs in the child alone, on the thread that called fork.
[[maybe_unused]] const bool g_forkCounted =
    ::pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); }) == 0;

struct CachedIds {
    // Zero differs from the counter's first value, 1, so a thread's first call fills its record.
    std::uint32_t generation = 0;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
};
thread_local CachedIds t_ids;

// Asks the system only when the thread's copy lags behind the fork counter. Relaxed order is
// enough: the thread that goes on in the child has itself run the handler that raised the counter.
const CachedIds& Ids() {
    const std::uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (t_ids.generation != generation) {
        t_ids.processId = static_cast<std::uint32_t>(::getpid());
        t_ids.threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        t_ids.generation = generation;
    }
    return t_ids;
}

}  // namespace

std::uint32_t CurrentProcessId() {
    return Ids().processId;
}

std::uint32_t CurrentThreadId() {
    return Ids().threadId;
}

std::optional<std::vector<std::uint32_t>> ListProcessIds(std::size_t maxCount) {
    const posix::DirectoryStream proc = posix::OpenDirectoryStream(kProcFolder);
    if (!proc) {
        posix::RecordErrno("opendir", kProcFolder);
        return std::nullopt;
    }
    std::vector<std::uint32_t> ids;
    while (dirent* entry = ::readdir(proc.get())) {
        std::uint32_t pid = 0;
        if (ParseDecimal(entry->d_name, pid) && pid > 0)
            ids.push_back(pid);
    }
    std::sort(ids.begin(), ids.end());
    if (ids.size() > maxCount)
        ids.resize(maxCount);
    return ids;
}

std::optional<std::wstring> ProcessImagePath(std::uint32_t pid) {
    std::string link = std::string(kProcFolder) + "/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    // readlink adds no terminator and cuts a longer target at the buffer's size without an error;
    // n alone tells the length.
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) {
        posix::RecordErrno("readlink", link);
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return Utf8ToWide(buffer);
}

std::wstring ProcessCommandLine() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::wstring line;
    std::string argument;
    bool first = true;
    // Each argument ends in a zero byte, so empty arguments come through too and nothing extra
    // follows the last.
    while (std::getline(file, argument, '\0')) {
        if (!first)
            line += L' ';
        first = false;
        AppendQuotedArgument(line, Utf8ToWide(argument));
    }
    return line;
}

bool IsDebuggerAttached() {
    // The leading newline ties the match to the start of a line.
    constexpr char kTracerField[] = "\nTracerPid:";
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[4096];
    std::size_t length = 0;
    // Reads until the end or 4095 bytes, which leaves room for the terminator that strstr needs.
    for (ssize_t n; length < sizeof status - 1 &&
                    (n = ::read(fd, status + length, sizeof status - 1 - length)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    status[length] = '\0';
    const char* field = std::strstr(status, kTracerField);
    if (field == nullptr)
        return false;
    field += sizeof kTracerField - 1;
    while (*field == ' ' || *field == '\t')
        ++field;
    // The id has no leading zeros, so its first digit decides: 0 means no tracer.
    return *field >= '1' && *field <= '9';
}

}  // namespace platform
