// The gateway's decision on one received knock: its form, its client, its tag, its time and its
// nonce, in that order. Only clients the management server recorded are known; the nonces seen
// are kept per client, bounded, so that a replay is refused for as long as its time is accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ClientRegistry.h"
#include "KnockPacket.h"

namespace kzgateway {

struct KnownClient {
    std::string deviceId;
    std::string uid;
    std::string publicKeyMd5;
    kzknock::KnockKey key{};
};

enum class Verdict { kAccepted, kMalformed, kUnknownClient, kBadTag, kOutOfWindow, kReplayed };

struct Decision {
    Verdict verdict = Verdict::kMalformed;
    // Why it was refused, for the journal; empty when accepted.
    std::string reason;
    // The client, when known.
    const KnownClient* client = nullptr;
    // The packet's fields, when it has the form of a knock (verdict not kMalformed).
    kzknock::KnockFields fields;
};

class KnockVerifier {
  public:
    // Knocks whose time is more than windowSeconds off the gateway's clock are refused; at most
    // maxNoncesPerClient nonces are remembered per client.
    KnockVerifier(std::int64_t windowSeconds, std::size_t maxNoncesPerClient)
        : windowSeconds_(windowSeconds), maxNonces_(maxNoncesPerClient) {}

    // The clients from now on. A client kept with the same key keeps the nonces it used.
    void SetClients(std::vector<KnownClient> clients);
    Decision Check(std::span<const std::uint8_t> packet, std::int64_t now);

    std::size_t ClientCount() const { return clients_.size(); }
    std::size_t RememberedNonces() const;

  private:
    struct Seen {
        // (time, nonce) of accepted knocks still inside the window.
        std::set<std::pair<std::int64_t, kzknock::Nonce>> nonces;
        // Knocks at or before this time are refused: their nonces may have been forgotten.
        std::optional<std::int64_t> forgottenUpTo;
    };
    struct Entry {
        KnownClient client;
        Seen seen;
    };

    const std::int64_t windowSeconds_;
    const std::size_t maxNonces_;
    std::map<kzknock::ClientId, Entry> clients_;
};

// The clients of the management server's clients.db with their knock keys, derived from the
// server's exchange key (PKCS #8 PEM). Rows whose key is not an X25519 key are left out.
std::vector<KnownClient> KnownClientsOf(const std::vector<kzpeer::ClientRecord>& records,
                                        const std::string& serverPrivateKey);

}  // namespace kzgateway
