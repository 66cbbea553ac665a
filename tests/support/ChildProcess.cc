#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

// execv's arguments, pointing into storage, with the null that ends them.
std::vector<char*> ArgumentVector(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output) {
    std::vector<std::string> storage = {executable.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(storage);
    const std::string outputPath = output.string();
    pid_ = fork();
    if (pid_ == 0) {
        if (!outputPath.empty()) {
            int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

ChildProcess ChildProcess::OfSelf(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--kz-child=" + name};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess(SelfExecutable(), all);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Signal(int signal) const {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

int ChildProcess::Wait() {
    if (pid_ <= 0)
        return -1;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    pid_ = -1;
    if (reaped < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::WaitWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (reaped < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            Wait();
            return kStillRunning;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

namespace {

constexpr auto kProgramRunLimit = std::chrono::seconds(120);

// An unnamed temporary file holding text; -1 when it cannot be made.
int TemporaryFile(const std::string& text) {
    char name[] = "/tmp/kztest-run.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    unlink(name);
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string ReadAll(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

}  // namespace

FinishedRun RunProgram(const std::filesystem::path& executable,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& input, const std::filesystem::path& workingDir) {
    FinishedRun run;
    const int in = TemporaryFile(input);
    const int out = TemporaryFile({});
    const int err = TemporaryFile({});
    if (in < 0 || out < 0 || err < 0)
        throw std::runtime_error("no temporary file for a program's output");
    std::vector<std::string> storage = {executable.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(storage);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if ((!workingDir.empty() && chdir(workingDir.c_str()) != 0) || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    if (pid < 0) {
        close(out);
        close(err);
        throw std::runtime_error("fork failed");
    }
    // A program that should have ended but runs on is killed once only a hang explains it.
    const auto deadline = std::chrono::steady_clock::now() + kProgramRunLimit;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child that could not be waited for has no exit code to report: never a pass.
    run.exitCode =
        reaped < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = ReadAll(out);
    run.errors = ReadAll(err);
    return run;
}

bool ChildProcess::WaitUntilStopped() const {
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid_, &status, WUNTRACED);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid_ && WIFSTOPPED(status);
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool WaitForLine(const std::filesystem::path& file,
                 const std::function<bool(const std::string&)>& matches,
                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<std::string> lines = ReadLines(file);
        if (std::any_of(lines.begin(), lines.end(), matches))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kztest
