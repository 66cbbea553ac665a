// Sends one knock round: one packet per transport that the strategy turns on, to the gateway of
// the settings file beside the SDK, each with a fresh nonce. Every packet gives one business-log
// line; an ICMP knock that raw sockets do not allow gives a system-log line that says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GatewaySettings.h"
#include "KnockPacket.h"
#include "KnockStrategy.h"
#include "LogChannel.h"

namespace knockcore {

// What a knock is made of, once per pair.
struct KnockCredentials {
    kzknock::ClientId clientId{};
    kzknock::KnockKey key{};
};

// The credentials of a pair: the client's identity from its private key, the knock key with
// the server's public key; empty when either is not an X25519 key.
std::optional<KnockCredentials> CredentialsOf(const std::string& serverPublicKey,
                                              const std::string& clientPrivateKey);

class Knocker {
  public:
    Knocker(LogChannel& systemLog, LogChannel& businessLog)
        : systemLog_(systemLog), businessLog_(businessLog) {}

    // On the watcher's thread only.
    void Knock(const KnockStrategy& strategy, const KnockCredentials& credentials,
               const std::vector<kzknock::Ipv4>& localAddresses);

  private:
    // The settings beside the SDK; empty (said once in the business log) without them.
    std::optional<GatewaySettings> Settings();
    void Send(const char* transport, const GatewaySettings& settings,
              const KnockCredentials& credentials, const std::vector<kzknock::Ipv4>& addresses);

    LogChannel& systemLog_;
    LogChannel& businessLog_;
    std::string lastSettingsProblem_;
    std::uint16_t sequence_ = 0;
};

}  // namespace knockcore
