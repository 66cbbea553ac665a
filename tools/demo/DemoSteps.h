// What the demo checks: each step of the scenario with what it must produce and what the run
// showed, printed as one line when checked and as a closing table.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kzdemo {

struct StepResult {
    std::string step;
    std::string expected;
    std::string seen;
    bool ok = false;
};

class StepTable {
  public:
    // Records the step and prints its line.
    void Record(const std::string& step, const std::string& expected, bool ok,
                const std::string& seen);
    bool AllSeen() const;
    // step · expected · seen · ✓/✗, and a last line saying whether every step was seen.
    void PrintTable() const;

  private:
    std::vector<StepResult> results_;
};

// Evidence in the files that the peers write.
std::vector<std::string> Lines(const std::filesystem::path& file);
std::string ReadText(const std::filesystem::path& file);
std::size_t CountLinesWith(const std::filesystem::path& file, const std::string& text);
// The last line of the file holding the text, or empty.
std::string LastLineWith(const std::filesystem::path& file, const std::string& text);
// Waits until the condition holds; false when the time ran out first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Waits for a line of the file that starts with the prefix: the first such line, or empty when
// the time ran out first.
std::string WaitForLineStarting(const std::filesystem::path& file, const std::string& prefix,
                                std::chrono::milliseconds timeout);

}  // namespace kzdemo
