// A machine root of the test's own in a fresh temporary directory, set as KZ_ROOT for the
// lifetime of the object and removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kztest {

class TempMachineRoot {
  public:
    TempMachineRoot();
    ~TempMachineRoot();
    TempMachineRoot(const TempMachineRoot&) = delete;
    TempMachineRoot& operator=(const TempMachineRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// The test binary's own path and a helper-process switch: a test may re-run its own binary
// with "--kz-child=NAME args..." and the registered child function NAME runs instead of the
// tests (see TestMain.cc).
std::filesystem::path SelfExecutable();
using ChildMain = int (*)(int argc, char** argv);
bool RegisterChild(const char* name, ChildMain main);
// Runs this binary as a child with the given switch and arguments; returns its exit code.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});
// The same from another copy of this binary (for example one copied into a test's folder).
int RunChildAt(const std::filesystem::path& executable, const std::string& name,
               const std::vector<std::string>& args = {});
// Starts this binary as a child without waiting; returns its process id, or -1.
int StartChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits for a child of StartChild; returns its exit code, or 128 + the signal that ended it.
int WaitChild(int pid);

}  // namespace kztest

#define KZ_TEST_CHILD(name)                                      \
    static int name##_child_main(int argc, char** argv);         \
    [[maybe_unused]] static const bool name##_child_registered = \
        ::kztest::RegisterChild(#name, &name##_child_main);      \
    static int name##_child_main([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
