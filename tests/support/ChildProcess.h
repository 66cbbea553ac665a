// A program started in the background by a test, with its standard output in a file; killed
// and reaped when the object goes, unless a test waited for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kztest {

class ChildProcess {
  public:
    // Runs executable with the arguments; standard output goes to output when given.
    ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const std::filesystem::path& output = {});
    // Runs this test binary's registered child function name (see KZ_TEST_CHILD).
    static ChildProcess OfSelf(const std::string& name, const std::vector<std::string>& args = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;

    int pid() const { return pid_; }
    // Ends the child at once, as SIGKILL does; Wait then gives kKilledExitCode.
    bool Kill() const;
#if !defined(_WIN32)
    bool Signal(int signal) const;
#endif
    // The exit code, or 128 + the signal that ended it; -1 when it cannot be waited for.
    int Wait();
    // The same, waiting at most limit; a child still running then is killed, and the result is
    // kStillRunning.
    static constexpr int kStillRunning = -2;
    int WaitWithin(std::chrono::milliseconds limit);
#if !defined(_WIN32)
    // Waits until the child is stopped (it raised SIGSTOP, or was sent it); false when it ended
    // instead.
    bool WaitUntilStopped() const;
#endif

  private:
    int pid_ = -1;
};

// A program run to its end: its exit code (or 128 + the signal that ended it, -1 when it could
// not be run) and what it wrote to its standard output and standard error, as text (a Windows
// program's line ends read as '\n').
struct FinishedRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};
// Runs executable with the arguments in the folder workingDir (this process's when empty), with
// input on its standard input and the environment changed by env (an empty value removes the
// variable). A program still running after two minutes is killed (exit code kKilledExitCode).
FinishedRun RunProgram(const std::filesystem::path& executable,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& input = {}, const std::filesystem::path& workingDir = {});

// The lines of a text file (none when it does not exist).
std::vector<std::string> ReadLines(const std::filesystem::path& file);
// Waits until a line of the file satisfies the predicate; false after the timeout.
bool WaitForLine(const std::filesystem::path& file,
                 const std::function<bool(const std::string&)>& matches,
                 std::chrono::milliseconds timeout);

}  // namespace kztest
