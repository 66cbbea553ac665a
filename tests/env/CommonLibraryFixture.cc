/*
 * Puts built libraries and executables where the tests need them and starts processes under chosen
 * file names. Installing takes two steps, copying the file and recording its folder in the
 * registry. Starting a process reuses the copy step, then forks, execs and waits until the system
 * reports the copy as the process's image.
 */
#include "env/CommonLibraryFixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "env/InstallLocation.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace kztest {

std::filesystem::path CommonLibraryPeer() {
    return KZ_COMMON_LIBRARY_PEER;
}

std::filesystem::path StoreLibraryPeer() {
    return KZ_STORE_LIBRARY_PEER;
}

std::filesystem::path CopyInto(const std::filesystem::path& file,
                               const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    std::filesystem::path target = folder / (name.empty() ? file.filename().string() : name);
    // Overwriting lets a test replace a library it installed earlier under the same name; without
    // it copy_file would fail.
    std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

void RegisterInstallDir(const std::filesystem::path& folder) {
    // A failed assertion leaves only this function: the test is marked as failed but goes on.
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine, kInstallDirKey,
                                              kInstallDirValue,
                                              platform::Utf8ToWide(folder.string())));
}

NamedProcess::NamedProcess(const std::filesystem::path& executable,
                           const std::filesystem::path& folder, const std::string& name,
                           const std::vector<std::string>& args) {
    std::filesystem::path copy = CopyInto(executable, folder, name);
    std::vector<std::string> storage = {copy.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    // The pointers lead into storage, which must not change from here on. Everything is built
    // before the fork, so the child only has to exec.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execv(argv[0], argv.data());
        // With exit instead, the child would run the test binary's exit handlers and flush its
        // inherited output buffers a second time.
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // Until exec completes, the child still runs this test binary.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::ProcessImagePath(static_cast<std::uint32_t>(pid_)) !=
           platform::Utf8ToWide(copy.string())) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the child never ran " + copy.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

NamedProcess::~NamedProcess() {
    // For kill, 0 and -1 stand for whole groups of processes, not for one.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void NamedProcess::WaitUntilEndedUnreaped() {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place for the destructor's waitpid to reap.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
}

}  // namespace kztest
