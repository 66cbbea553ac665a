// The demo's background programs (kzlogmon, kz_mgmt_server, kz_tunnel): started as children with
// their outputs in files of the machine root, watched for the lines that say they run, stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kzdemo {

struct Background {
    std::unique_ptr<platform::ChildProcess> process;
    std::filesystem::path output;
    std::filesystem::path errors;
};

// Starts the program with its outputs in <root>/<name>.out and <root>/<name>.err.
Background StartBackground(const std::filesystem::path& root, const std::string& name,
                           const char* program, const std::vector<std::wstring>& arguments);
// The first line of the program's output that starts with the prefix, or empty when it did not
// start or the time ran out first.
std::string WaitForOutput(const Background& background, const std::string& prefix,
                          std::chrono::milliseconds timeout);
// What a program that did not start said about it.
std::string WhyNotStarted(const Background& background);
// Sends the stop request and waits: the exit code, -1 when it never started.
int StopBackground(Background& background);
// Stops kzlogmon once its collection file has stopped growing; the file, or empty.
std::filesystem::path StopLogMonitor(Background& logMonitor, int& exitCode);

}  // namespace kzdemo
