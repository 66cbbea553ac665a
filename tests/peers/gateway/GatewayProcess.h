// The gateway peer kz_gateway as tests run it: a child process on free loopback ports, reading
// a management server's state folder, its standard output in a file; and its journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kztest {

class GatewayProcess {
  public:
    // Starts kz_gateway --state-dir stateFolder with free ports and the extra arguments (and
    // --access nftables when the environment variable KZ_GATEWAY_ACCESS says nftables, as
    // tests/support/in_own_netns.sh sets it), and waits (generously) for its listening line;
    // udpPort() is 0 when it did not start.
    explicit GatewayProcess(const std::filesystem::path& stateFolder,
                            const std::vector<std::string>& extraArguments = {});
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    std::uint16_t udpPort() const { return udpPort_; }
    std::uint16_t tcpPort() const { return tcpPort_; }
    std::uint16_t protectedPort() const { return protectedPort_; }
    bool icmpOn() const { return icmpOn_; }
    // Whether it guards the protected port with nftables rather than its allow-list.
    bool nftables() const { return nftables_; }
    // Sends SIGTERM and waits: the exit code, or 128 + the signal that ended it.
    int Stop();
    // Its standard output and standard error so far, as lines.
    std::vector<std::string> Output() const;
    std::string ErrorOutput() const;
    // Waits (generously) until a line of its output starts with prefix; the line, or "".
    std::string WaitForOutput(const std::string& prefix, std::size_t skip = 0) const;

  private:
    std::filesystem::path outputFile_;
    std::filesystem::path errorFile_;
    std::unique_ptr<platform::ChildProcess> child_;
    std::uint16_t udpPort_ = 0;
    std::uint16_t tcpPort_ = 0;
    std::uint16_t protectedPort_ = 0;
    bool icmpOn_ = false;
    bool nftables_ = false;
};

// The path of the kz_gateway program.
std::string GatewayProgram();

}  // namespace kztest
