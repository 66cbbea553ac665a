#include "mgmtserver/MgmtServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/text.h"

namespace kztest {
namespace {

constexpr int kStartTimeoutMs = 30000;

// A file that cannot be opened gives an empty string, which is how a missing journal becomes an
// empty list of lines.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the server with its standard output on a pipe and its standard error in errorFile.
pid_t Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
            int& outputPipe) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<std::string> storage = {MgmtServerProgram()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string errorPath = errorFile.string();
    pid_t pid = fork();
    if (pid == 0) {
        int errorFd = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fds[1], STDOUT_FILENO);
        if (errorFd >= 0)
            dup2(errorFd, STDERR_FILENO);
        close(fds[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    outputPipe = fds[0];
    return pid;
}

// Reads what the pipe delivers until it closes or, with untilNewline, until the first line
// ends; stops after the timeout.
std::string ReadPipe(int fd, bool untilNewline, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!(untilNewline && text.find('\n') != std::string::npos)) {
        // The time left is worked out anew each round, so output that trickles in cannot stretch
        // the total beyond timeoutMs.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        // A read may bring more than the first line, so the result can hold text after the
        // newline.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

int WaitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    // A child ended by SIGTERM (15) yields 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

MgmtServerProcess::MgmtServerProcess(const std::filesystem::path& stateFolder,
                                     const std::vector<std::string>& extraArguments)
    : stateFolder_(stateFolder), errorFile_(stateFolder.string() + ".stderr") {
    std::vector<std::string> arguments = {"--state-dir", stateFolder.string(), "--port", "0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    int output = -1;
    pid_ = Spawn(arguments, errorFile_, output);
    if (pid_ < 0)
        return;
    const std::string line = ReadPipe(output, true, kStartTimeoutMs);
    close(output);
    const std::string prefix = "listening on https://127.0.0.1:";
    // The prefix must stand at the very start of the line. atoi stops at the first non-digit, so
    // "41234\n" after the prefix gives 41234; with any other line port_ stays 0.
    if (line.rfind(prefix, 0) == 0)
        port_ = std::atoi(line.c_str() + prefix.size());
}

MgmtServerProcess::~MgmtServerProcess() {
    if (pid_ > 0)
        Stop(SIGTERM);
}

int MgmtServerProcess::Stop(int signal) {
    // kill with -1 would signal every process the user may signal, so a server that never started
    // or was already stopped is turned away here.
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    const int code = WaitFor(pid_);
    // Once reaped, the id may be reused by another process; clearing it keeps the destructor from
    // signalling that one.
    pid_ = -1;
    return code;
}

std::string MgmtServerProcess::ErrorOutput() const {
    return ReadFile(errorFile_);
}

std::string MgmtServerProgram() {
    return KZ_MGMT_SERVER;
}

ProgramRun RunMgmtServer(const std::vector<std::string>& arguments,
                         const std::filesystem::path& scratchFolder) {
    ProgramRun run;
    const std::filesystem::path errorFile = scratchFolder / "run.stderr";
    // Spawn appends, so errors left by an earlier run would otherwise show up in this one.
    std::filesystem::remove(errorFile);
    int output = -1;
    pid_t pid = Spawn(arguments, errorFile, output);
    if (pid < 0)
        return run;
    // Output is drained before the wait, because a child blocked on a full pipe would never exit.
    run.output = ReadPipe(output, false, kStartTimeoutMs);
    close(output);
    run.exitCode = WaitFor(pid);
    run.errors = ReadFile(errorFile);
    return run;
}

}  // namespace kztest
