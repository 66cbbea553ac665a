// A child process that holds still at a point until the test lets it go on, as a process stopped
// by a signal does, on every platform: the child creates a flag file and waits while it is there.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ChildProcess.h"

namespace kztest {

// In the child: says it holds still, and returns once the test removed the flag.
inline void HoldStillAt(const std::filesystem::path& flag) {
    std::ofstream(flag) << "held\n";
    std::error_code error;
    while (std::filesystem::exists(flag, error))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// In the test: true once the child holds still at the flag; false when it did not within a
// limit that only a child that ended or hung before the point misses.
inline bool WaitUntilHeld(const std::filesystem::path& flag) {
    return WaitForLine(
        flag, [](const std::string& line) { return line == "held"; }, std::chrono::seconds(60));
}

// In the test: lets the child held at the flag go on.
inline bool LetGo(const std::filesystem::path& flag) {
    return std::filesystem::remove(flag);
}

}  // namespace kztest
