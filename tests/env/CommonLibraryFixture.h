// Test helpers around the client's common library: the built peers, install folders in the test's
// machine root, and processes started under the consumer product's names.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kztest {

// The built KzCommon.dll and VtBasepstore.dll.
std::filesystem::path CommonLibraryPeer();
std::filesystem::path StoreLibraryPeer();

// Copies file into folder (created when missing) under its own name or the one given.
std::filesystem::path CopyInto(const std::filesystem::path& file,
                               const std::filesystem::path& folder, const std::string& name = {});

// Records folder as the consumer product's install folder in the registry.
void RegisterInstallDir(const std::filesystem::path& folder);

// A process running a copy of an executable under another file name; killed and reaped when the
// object goes.
class NamedProcess {
  public:
    // Copies executable to folder/name and starts it with the arguments; waits until the process
    // runs the copy. Throws when it cannot be started.
    NamedProcess(const std::filesystem::path& executable, const std::filesystem::path& folder,
                 const std::string& name, const std::vector<std::string>& args);
    ~NamedProcess();
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the process has ended, leaving it unreaped (a zombie, which cannot be opened).
    void WaitUntilEndedUnreaped();

  private:
    pid_t pid_ = -1;
};

// Runs call on threadCount threads released together; the results in thread order.
template <typename Call>
std::vector<void*> CallAtOnce(int threadCount, Call call) {
    std::atomic<int> waiting{threadCount};
    std::vector<void*> results(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            results[i] = call();
        });
    }
    for (auto& thread : threads)
        thread.join();
    return results;
}

}  // namespace kztest
