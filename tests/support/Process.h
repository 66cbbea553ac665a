// What the test support asks of the system, one implementation per platform (Process_posix.cc,
// Process_win32.cc): programs started and waited for, the test binary's own path, the
// environment, and fresh temporary folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kztest {

// How a program of StartProgram starts. Empty paths keep this process's own standard streams
// and working folder; an output file is created (or emptied), on POSIX readable by its owner only.
struct ProgramStart {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path errors;
    std::filesystem::path workingDir;
    // Environment changes for the program alone; an empty value removes the variable.
    std::vector<std::pair<std::string, std::string>> env;
};

// Starts executable with the arguments (the executable's own name is added in front); its
// process id, or -1 when it cannot be started.
int StartProgram(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const ProgramStart& start = {});
// Waits for a program of StartProgram: its exit code, or 128 + the signal that ended it (on
// Windows the exception code of a crash). kStillRunning when limit passed first (the program
// runs on and may be waited for again); -1 when it cannot be waited for.
inline constexpr int kStillRunning = -2;
int WaitProgram(int pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Ends the program at once, as SIGKILL does (on Windows its exit code is then 128 + 9).
bool KillProgram(int pid);
inline constexpr int kKilledExitCode = 128 + 9;

// The test's own environment, which programs it starts inherit. On Windows the C runtime cannot
// hold an empty value: SetEnv with one removes the variable there.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A new folder with a name nobody could predict, below the system's temporary folder.
std::filesystem::path MakeTemporaryFolder(const std::string& prefix);

}  // namespace kztest
