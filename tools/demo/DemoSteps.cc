#include "DemoSteps.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace kzdemo {
namespace {

constexpr const char* kSeenMark = "\u2713";     // ✓
constexpr const char* kMissingMark = "\u2717";  // ✗
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Columns are padded by characters, not bytes: the texts are UTF-8.
std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string Padded(const std::string& text, std::size_t width) {
    return text + std::string(width > Width(text) ? width - Width(text) : 0, ' ');
}

}  // namespace

void StepTable::Record(const std::string& step, const std::string& expected, bool ok,
                       const std::string& seen) {
    results_.push_back({step, expected, seen, ok});
    std::printf("%s %s: %s\n", ok ? kSeenMark : kMissingMark, step.c_str(), seen.c_str());
    if (!ok)
        std::printf("    expected: %s\n", expected.c_str());
    std::fflush(stdout);
}

bool StepTable::AllSeen() const {
    return !results_.empty() &&
           std::all_of(results_.begin(), results_.end(), [](const StepResult& r) { return r.ok; });
}

void StepTable::PrintTable() const {
    std::size_t stepWidth = Width("step");
    std::size_t expectedWidth = Width("expected");
    for (const StepResult& r : results_) {
        stepWidth = std::max(stepWidth, Width(r.step));
        expectedWidth = std::max(expectedWidth, Width(r.expected));
    }
    std::printf("\n%s | %s | seen\n", Padded("step", stepWidth).c_str(),
                Padded("expected", expectedWidth).c_str());
    for (const StepResult& r : results_) {
        std::printf("%s | %s | %s %s\n", Padded(r.step, stepWidth).c_str(),
                    Padded(r.expected, expectedWidth).c_str(), r.ok ? kSeenMark : kMissingMark,
                    r.seen.c_str());
    }
    const std::size_t missing = static_cast<std::size_t>(
        std::count_if(results_.begin(), results_.end(), [](const StepResult& r) { return !r.ok; }));
    if (missing == 0)
        std::printf("every step was seen\n");
    else
        std::printf("%zu of %zu steps were not seen\n", missing, results_.size());
    std::fflush(stdout);
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t CountLinesWith(const std::filesystem::path& file, const std::string& text) {
    const std::vector<std::string> lines = Lines(file);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::string LastLineWith(const std::filesystem::path& file, const std::string& text) {
    std::string found;
    for (const std::string& line : Lines(file)) {
        if (line.find(text) != std::string::npos)
            found = line;
    }
    return found;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string WaitForLineStarting(const std::filesystem::path& file, const std::string& prefix,
                                std::chrono::milliseconds timeout) {
    std::string found;
    WaitUntil(
        [&] {
            for (const std::string& line : Lines(file)) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace kzdemo
