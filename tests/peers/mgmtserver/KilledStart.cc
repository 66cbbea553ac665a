#include "mgmtserver/KilledStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kztest {
namespace {

// The name of a call that changes a file, empty for any other. Writes to standard output and
// error are not the start's files.
std::string_view FileChangeName(const __ptrace_syscall_info& call) {
    const auto& args = call.entry.args;
    switch (call.entry.nr) {
        case SYS_openat:
            return (args[2] & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ? "openat" : "";
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
            return args[0] > 2 ? "write" : "";
        case SYS_fsync:
        case SYS_fdatasync:
            return "fsync";
        case SYS_ftruncate:
            return "ftruncate";
        case SYS_fchmod:
        case SYS_fchmodat:
            return "chmod";
        case SYS_renameat:
        case SYS_renameat2:
            return "rename";
        case SYS_unlinkat:
            return "unlink";
        case SYS_mkdirat:
            return "mkdir";
        case SYS_linkat:
            return "link";
#ifdef SYS_open
        case SYS_open:
            return (args[1] & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ? "open" : "";
        case SYS_rename:
            return "rename";
        case SYS_unlink:
            return "unlink";
        case SYS_mkdir:
            return "mkdir";
        case SYS_chmod:
            return "chmod";
#endif
        default:
            return "";
    }
}

pid_t SpawnTraced(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        raise(SIGSTOP);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

KilledStart RunKilledAtFileChange(const std::string& program,
                                  const std::vector<std::string>& arguments, int killAt) {
    KilledStart run;
    const pid_t pid = SpawnTraced(program, arguments);
    if (pid < 0)
        return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        waitpid(pid, &status, 0);
        return run;
    }
    const long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    run.traced = true;
    bool killed = false;
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    // Every thread of the program is traced; the loop ends when the last of them is gone.
    for (;;) {
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0)
            break;
        if (!WIFSTOPPED(status) || killed)
            continue;
        const int stop = WSTOPSIG(status);
        int deliver = 0;
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info call{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof(call), &call) > 0 &&
                call.op == PTRACE_SYSCALL_INFO_ENTRY) {
                const std::string_view name =
                    call.entry.nr == SYS_listen ? "listen" : FileChangeName(call);
                if (!name.empty() && name != "listen")
                    ++run.fileChanges;
                if (name == "listen" || (!name.empty() && run.fileChanges == killAt)) {
                    run.killedAt = name;
                    kill(pid, SIGKILL);
                    killed = true;
                    continue;
                }
            }
        } else if (stop != SIGTRAP && stop != SIGSTOP) {
            // An ordinary signal for the program; stops of the tracing itself are not passed on.
            deliver = stop;
        }
        ptrace(PTRACE_SYSCALL, thread, nullptr, deliver);
    }
    return run;
}

}  // namespace kztest
