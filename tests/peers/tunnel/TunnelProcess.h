// The built tunnel peer run in the background in the test's machine root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace kztest {

inline constexpr const char* kBuiltTunnel = KZ_TUNNEL_PROGRAM;

// Several tunnels of one test share the journal; each sees only the lines added after it
// started.
class TunnelProcess {
  public:
    explicit TunnelProcess(const TempMachineRoot& root)
        : journal_(root / "temp/peers/tunnel.log"),
          output_(root / ("tunnel-output-" + std::to_string(++started_))),
          earlier_(ReadLines(journal_).size()),
          process_(kBuiltTunnel, {}, output_) {}

    // Waits until the tunnel listens; false when it never got there.
    bool WaitUntilListening() { return WaitForJournal("listening on "); }
    // Waits for a journal line of this tunnel that starts with the prefix.
    bool WaitForJournal(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::vector<std::string> lines = Journal();
            if (std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(prefix); }))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<std::string> Journal() const {
        std::vector<std::string> lines = ReadLines(journal_);
        lines.erase(lines.begin(), lines.begin() + std::min(earlier_, lines.size()));
        return lines;
    }
    std::vector<std::string> Output() const { return ReadLines(output_); }
    ChildProcess& process() { return process_; }

  private:
    static inline int started_ = 0;
    std::filesystem::path journal_;
    std::filesystem::path output_;
    std::size_t earlier_;
    ChildProcess process_;
};

}  // namespace kztest
