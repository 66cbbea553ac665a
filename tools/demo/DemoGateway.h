// The gateway peer kz_gateway beside the management server (loopback, allow-list access), and
// the knocks the demo sends it of its own: a packet is built as a client would build it, with a
// pair of the demo's or the client's stored one. Every answer is read back from the gateway's
// journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DemoPrograms.h"
#include "DemoSteps.h"

namespace kzdemo {

class Gateway {
  public:
    Gateway(const std::filesystem::path& root, StepTable& steps,
            std::chrono::milliseconds evidenceTimeout);

    // Starts it on the server's state folder once the server runs, and writes knockcore.conf
    // beside the SDK in the install folder. False when it did not start.
    bool Start(const std::filesystem::path& serverState, const std::filesystem::path& installDir);
    // A knock under a pair of the demo's own, before any exchange: no client is known yet.
    void KnockBeforeExchange();
    // The SDK's knocks over UDP and TCP for the client whose private key the store holds, then a
    // packet sent twice and one signed with another pair.
    void CheckClientKnocks(const std::string& clientPrivateKey, const std::string& uid);
    // No accepted knock lands for a while longer than the SDK's interval.
    bool KnocksStopped(std::chrono::milliseconds interval, std::string& seen) const;
    // Sends the stop request and waits: the exit code, -1 when it never started.
    int Stop();
    const Background& background() const { return gateway_; }

  private:
    std::optional<std::string> RefusalOfOwnKnock(const std::string& clientMd5,
                                                 const std::string& signerPrivateKey,
                                                 const std::string& reason, int times);
    std::string DescribeRefusal(const std::optional<std::string>& refusal) const;
    void RecordRefusal(const std::string& step, const std::string& reason,
                       const std::optional<std::string>& refusal);

    std::filesystem::path root_;
    StepTable& steps_;
    std::chrono::milliseconds evidenceTimeout_;
    std::filesystem::path journal_;
    Background gateway_;
    std::uint16_t udpPort_ = 0;
    std::uint16_t tcpPort_ = 0;
    std::uint16_t protectedPort_ = 0;
    std::string serverPublicKey_;
    std::string strangerPrivateKey_;
};

}  // namespace kzdemo
