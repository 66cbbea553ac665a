#include "support/ChildProcess.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace kztest {

ChildProcess::ChildProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output) {
    ProgramStart start;
    start.output = output;
    pid_ = StartProgram(executable, args, start);
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + executable.string());
}

ChildProcess ChildProcess::OfSelf(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--kz-child=" + name};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess(SelfExecutable(), all);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
    // Otherwise the moved-from object's destructor would kill the child.
    other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0)
        return;
    KillProgram(pid_);
    WaitProgram(pid_);
}

bool ChildProcess::Kill() const {
    return pid_ > 0 && KillProgram(pid_);
}

int ChildProcess::Wait() {
    if (pid_ <= 0)
        return -1;
    const int code = WaitProgram(pid_);
    pid_ = -1;
    return code;
}

int ChildProcess::WaitWithin(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return -1;
    const int code = WaitProgram(pid_, limit);
    if (code != kztest::kStillRunning) {
        pid_ = -1;
        return code;
    }
    KillProgram(pid_);
    Wait();
    return kStillRunning;
}

namespace {

constexpr auto kProgramRunLimit = std::chrono::seconds(120);

// As text: the line ends of a Windows program's text streams read as '\n'.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

FinishedRun RunProgram(const std::filesystem::path& executable,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& input, const std::filesystem::path& workingDir) {
    const std::filesystem::path folder = MakeTemporaryFolder("kztest-run");
    ProgramStart start{folder / "input", folder / "output", folder / "errors", workingDir, env};
    std::ofstream(start.input, std::ios::binary) << input;
    FinishedRun run;
    const int pid = StartProgram(executable, args, start);
    if (pid >= 0) {
        // A program that should have ended but runs on is killed once only a hang explains it.
        run.exitCode = WaitProgram(pid, kProgramRunLimit);
        if (run.exitCode == kztest::kStillRunning) {
            KillProgram(pid);
            run.exitCode = WaitProgram(pid);
        }
        run.output = ReadText(start.output);
        run.errors = ReadText(start.errors);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (pid < 0)
        throw std::runtime_error("cannot start " + executable.string());
    return run;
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
