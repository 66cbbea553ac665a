#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr mode_t kOutputFileMode = 0600;
// The exit code of a child whose program could not be run.
constexpr int kExecFailed = 127;
// What RequestStop sends, and what a child receives when its parent ends first.
constexpr int kStopSignal = SIGTERM;

class PosixChildProcess final : public ChildProcess {
  public:
    explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
    ~PosixChildProcess() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

    bool RequestStop() override { return pid_ > 0 && ::kill(pid_, kStopSignal) == 0; }

    int Wait() override {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        pid_ = -1;
        if (reaped < 0) {
            posix::RecordErrno("waitpid");
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_;
};

// Runs in the forked child, before exec: async-signal-safe calls only. A StopRequestWatcher of
// this program blocks the stop requests and ignores SIGPIPE, and exec would hand both on; the
// child starts with no signal blocked and those at their default actions.
void ResetSignals() {
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE})
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int OpenOutput(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  kOutputFileMode);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::wstring& executable,
                                                  const std::vector<std::wstring>& arguments,
                                                  const std::wstring& outputFile,
                                                  const std::wstring& errorFile) {
    std::vector<std::string> storage = {WideToUtf8(executable)};
    for (const std::wstring& argument : arguments)
        storage.push_back(WideToUtf8(argument));
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Opened before the fork, so that a failure is reported here and not in the child.
    const int output = OpenOutput(WideToUtf8(outputFile));
    const int errors = output < 0 ? -1 : OpenOutput(WideToUtf8(errorFile));
    if (errors < 0) {
        posix::RecordErrno("open", output < 0 ? outputFile : errorFile);
        if (output >= 0)
            ::close(output);
        return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ResetSignals();
        // The kernel sends the stop request when the thread that forked ends; a parent that is
        // gone already (the child now belongs to another process) will never send it.
        if (::prctl(PR_SET_PDEATHSIG, kStopSignal) != 0 || ::getppid() != parent)
            ::_exit(kExecFailed);
        if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0)
            ::_exit(kExecFailed);
        ::execv(argv[0], argv.data());
        ::_exit(kExecFailed);
    }
    if (pid < 0)
        posix::RecordErrno("fork", executable);
    ::close(output);
    ::close(errors);
    if (pid < 0)
        return nullptr;
    return std::make_unique<PosixChildProcess>(pid);
}

}  // namespace platform
