/*
 * Runs programs with fork and execv and collects them with waitpid. StartProgram builds argv
 * before the fork; the child then applies environment, folder and streams to itself before it
 * becomes the program, which leaves this process's own settings unchanged. The process id is all
 * that ties the calls together: once WaitProgram has returned an exit code, the system may give
 * that id to another process.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

// execv's arguments, pointing into storage, with the null that ends them.
std::vector<char*> ArgumentVector(std::vector<std::string>& storage) {
    // The pointers stay valid only while storage lives and its strings are left unchanged.
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// In the child: the stream fd becomes path, opened with flags.
bool Redirect(int fd, const std::filesystem::path& path, int flags) {
    if (path.empty())
        return true;
    // O_CLOEXEC closes the extra descriptor at execv, while the duplicate on fd stays open. The
    // mode 0600 counts only when the file is created.
    const int opened = open(path.c_str(), flags | O_CLOEXEC, 0600);
    return opened >= 0 && dup2(opened, fd) >= 0;
}

int ExitCodeOf(int status) {
    // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int StartProgram(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const ProgramStart& start) {
    std::vector<std::string> storage = {executable.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(storage);
    // What this process has buffered goes out first, so that it precedes the program's output on a
    // shared stream.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : start.env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        constexpr int kWritten = O_WRONLY | O_CREAT | O_TRUNC;
        // The folder changes first, so relative stream paths, and a relative executable below, are
        // resolved against workingDir.
        if ((!start.workingDir.empty() && chdir(start.workingDir.c_str()) != 0) ||
            !Redirect(STDIN_FILENO, start.input, O_RDONLY) ||
            !Redirect(STDOUT_FILENO, start.output, kWritten) ||
            !Redirect(STDERR_FILENO, start.errors, kWritten))
            _exit(127);
        execv(argv[0], argv.data());
        // Reached only when execv fails. The caller already has a process id by then, so the
        // failure shows as exit code 127 from WaitProgram; _exit skips the exit handlers inherited
        // from the parent.
        _exit(127);
    }
    return pid;
}

int WaitProgram(int pid, std::optional<std::chrono::milliseconds> limit) {
    if (pid <= 0)
        return -1;
    int status = 0;
    if (!limit) {
        pid_t reaped;
        do {
            reaped = waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        return reaped == pid ? ExitCodeOf(status) : -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return ExitCodeOf(status);
        if (reaped < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid, so even a limit of zero looks at the program once. On a timeout
        // nothing has been reaped, and a later call can still collect the exit code.
        if (std::chrono::steady_clock::now() > deadline)
            return kStillRunning;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool KillProgram(int pid) {
    return pid > 0 && kill(pid, SIGKILL) == 0;
}

std::filesystem::path SelfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
    unsetenv(name.c_str());
}

std::filesystem::path MakeTemporaryFolder(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

bool ChildProcess::Signal(int signal) const {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

bool ChildProcess::WaitUntilStopped() const {
    int status = 0;
    pid_t reaped;
    do {
        // WUNTRACED makes waitpid report a stop as well as an end. A child that ended instead is
        // reaped here, and the result is false.
        reaped = waitpid(pid_, &status, WUNTRACED);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid_ && WIFSTOPPED(status);
}

}  // namespace kztest
