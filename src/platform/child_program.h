// Programs that this one starts, waits for and asks to stop, as a driver starts a helper tool.
// The child's standard output can go to a file; the stop request is the one a StopRequestWatcher
// of the child receives (SIGTERM here, Ctrl+Break on Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ChildProgram {
  public:
    ChildProgram() = default;
    // A child still running when its object goes is ended at once and waited for.
    ~ChildProgram();
    ChildProgram(ChildProgram&& other) noexcept;
    ChildProgram& operator=(ChildProgram&& other) noexcept;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Runs the executable with the arguments. Its standard output goes to outputPath (created
    // or truncated, readable by the owner and the machine root's group) when that is not empty,
    // else to this program's. Not started (with the last error set) when it cannot be run.
    static ChildProgram Start(const std::wstring& executable,
                              const std::vector<std::wstring>& arguments,
                              const std::wstring& outputPath = {});

    bool IsStarted() const { return id_ != 0; }
    std::uint32_t ProcessId() const { return id_; }
    // Asks the child to stop; false when it is not running.
    bool RequestStop();
    // Waits for the child to end: its exit code, or empty when it was ended by a fault or
    // cannot be waited for. The object is then no longer started.
    std::optional<int> Wait();

  private:
    explicit ChildProgram(std::uint32_t id) : id_(id) {}

    std::uint32_t id_ = 0;
};

}  // namespace platform
