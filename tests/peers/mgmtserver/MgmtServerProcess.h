// The management-server peer kz_mgmt_server as tests run it: a child process on a free loopback
// port, stopped with a signal; the HTTPS library's servers file that points at it; and the
// peers' journals.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mgmtserver/PeerFiles.h"

namespace kztest {

class MgmtServerProcess {
  public:
    // Starts the server with --state-dir stateFolder --port 0 and the extra arguments, and waits
    // (generously) for the port it prints; port() is 0 when it did not start.
    explicit MgmtServerProcess(const std::filesystem::path& stateFolder,
                               const std::vector<std::string>& extraArguments = {});
    ~MgmtServerProcess();
    MgmtServerProcess(const MgmtServerProcess&) = delete;
    MgmtServerProcess& operator=(const MgmtServerProcess&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path caFile() const { return stateFolder_ / "ca.pem"; }
    // Sends the signal and waits for the end; the exit code, or 128 + the signal that ended it.
    int Stop(int signal);
    // What the server wrote to standard error so far.
    std::string ErrorOutput() const;

  private:
    std::filesystem::path stateFolder_;
    std::filesystem::path errorFile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The path of the kz_mgmt_server program.
std::string MgmtServerProgram();

struct ProgramRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};
// Runs kz_mgmt_server to its end with these arguments (for --help and refused command lines).
ProgramRun RunMgmtServer(const std::vector<std::string>& arguments,
                         const std::filesystem::path& scratchFolder);

}  // namespace kztest
