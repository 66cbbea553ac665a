// Processes on POSIX: /proc lists them and links their executables; a debugger is a tracer
// (a non-zero TracerPid).
#include "platform/process.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kProcFolder = "/proc";

// Counts the forks of this process: a child's threads (its one thread) read the ids again.
std::atomic<std::uint32_t> g_forks{1};

void CountFork() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Trivially destructible, so that it keeps no module that holds the layer from unloading.
struct ThreadIds {
    std::uint32_t forks;  // 0 until read
    std::uint32_t pid;
    std::uint32_t tid;
};
thread_local ThreadIds t_ids;

const ThreadIds& Ids() {
    const std::uint32_t forks = g_forks.load(std::memory_order_relaxed);
    if (t_ids.forks != forks) {
        // Registered once; the handler goes with the module that registered it.
        static const bool counting = (::pthread_atfork(nullptr, nullptr, &CountFork), true);
        (void)counting;
        t_ids.pid = static_cast<std::uint32_t>(::getpid());
        t_ids.tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        t_ids.forks = g_forks.load(std::memory_order_relaxed);
    }
    return t_ids;
}

}  // namespace

ProcessHandle CurrentProcessHandle() {
    return -1;
}

std::uint32_t CurrentProcessId() {
    return Ids().pid;
}

std::uint32_t CurrentThreadId() {
    return Ids().tid;
}

std::optional<std::vector<std::uint32_t>> ListProcessIds(std::size_t maxCount) {
    DIR* proc = ::opendir(kProcFolder);
    if (proc == nullptr) {
        posix::RecordErrno("opendir", kProcFolder);
        return std::nullopt;
    }
    std::vector<std::uint32_t> ids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0)
            ids.push_back(static_cast<std::uint32_t>(pid));
    }
    ::closedir(proc);
    std::sort(ids.begin(), ids.end());
    if (ids.size() > maxCount)
        ids.resize(maxCount);
    return ids;
}

std::optional<std::wstring> ProcessImagePath(std::uint32_t pid) {
    std::string link = std::string(kProcFolder) + "/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) {
        posix::RecordErrno("readlink", link);
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return Utf8ToWide(buffer);
}

bool IsDebuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
}

}  // namespace platform
