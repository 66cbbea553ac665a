// main() of every test binary: runs a registered child function when started with
// "--kz-child=NAME", the GoogleTest cases otherwise.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

// The map is built on first use because KZ_TEST_CHILD registers during static initialisation,
// whose order across source files is not fixed.
std::map<std::string, ChildMain>& Children() {
    static std::map<std::string, ChildMain> children;
    return children;
}

constexpr const char* kChildSwitch = "--kz-child=";

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
    Children()[name] = main;
    return true;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
    return RunChildAt(SelfExecutable(), name, args);
}

namespace {

int StartChildAt(const std::filesystem::path& executable, const std::string& name,
                 const std::vector<std::string>& args) {
    std::string self = executable.string();
    std::vector<std::string> storage = {self, kChildSwitch + name};
    storage.insert(storage.end(), args.begin(), args.end());
    // argv points into the strings of storage, so it is filled only once storage has stopped
    // growing.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(self.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and WaitChild reports 127.
        _exit(127);
    }
    return pid;
}

}  // namespace

int RunChildAt(const std::filesystem::path& executable, const std::string& name,
               const std::vector<std::string>& args) {
    return WaitChild(StartChildAt(executable, name, args));
}

int StartChild(const std::string& name, const std::vector<std::string>& args) {
    return StartChildAt(SelfExecutable(), name, args);
}

// A failed fork arrives here as -1 and is passed on. A child ended by SIGTERM (15) gives 128 + 15
// = 143.
int WaitChild(int pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kztest

int main(int argc, char** argv) {
    if (argc >= 2 &&
        std::strncmp(argv[1], kztest::kChildSwitch, std::strlen(kztest::kChildSwitch)) == 0) {
        auto it = kztest::Children().find(argv[1] + std::strlen(kztest::kChildSwitch));
        if (it == kztest::Children().end())
            return 126;
        // The program name and the switch are dropped: "--kz-child=client_writer 0 100" calls the
        // child with argc 2 and argv[0] "0". A name nobody registered ends with 126 instead.
        return it->second(argc - 2, argv + 2);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
