/*
 * Gives a test its own network and host name, then adds adapters with chosen hardware addresses by
 * running the ip tool. EnterNewNamespaces has to come first: the ip children inherit the caller's
 * namespaces, so without it the adapters would be made in the machine's own network.
 */
#include "support/Namespaces.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kztest {
namespace {

// Runs the ip tool with the arguments; its exit code, with what it printed in output.
int RunIp(std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), KZ_IP_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[256];
    // The output is read to its end before waitpid, because a child blocked on a full pipe would
    // never exit. The end is only seen once the parent has closed its own write end, as it did
    // above.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool EnterNewNamespaces(std::string& reason) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0)
        return true;
    reason = std::string("network and host-name namespaces cannot be made (unshare: ") +
             std::strerror(errno) + "); these tests need root";
    return false;
}

bool AddEthernetAdapter(const std::string& name, const std::string& address, std::string& reason) {
    if (std::strlen(KZ_IP_EXECUTABLE) == 0) {
        reason = "the ip tool (iproute2) is not installed";
        return false;
    }
    std::string output;
    // Bridge is the fallback where dummy cannot be made. RunIp appends to output, so the reason
    // carries the messages of both attempts.
    if (RunIp({"link", "add", name, "type", "dummy"}, output) != 0 &&
        RunIp({"link", "add", name, "type", "bridge"}, output) != 0) {
        reason = "no dummy or bridge adapter can be made: " + output;
        return false;
    }
    if (RunIp({"link", "set", name, "address", address}, output) != 0) {
        reason = "the address of " + name + " cannot be set: " + output;
        return false;
    }
    return true;
}

}  // namespace kztest
