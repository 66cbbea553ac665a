// What the client side does to try a gateway from outside the SDK: knocks of its own (signed
// with any pair, under any client identity), the ports its listening line names, and whether its
// protected service lets this host in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KnockPacket.h"

namespace kzknock {

// A knock sent now under the client identity clientMd5 (32 hex digits), with a fresh nonce,
// signed with the key between signerPrivatePem and serverPublicPem; empty when the identity or
// a key is not usable or the random source fails.
std::optional<Packet> SignedKnockNow(std::string_view clientMd5, std::string_view signerPrivatePem,
                                     std::string_view serverPublicPem);

// The port after "<name>=127.0.0.1:" in the gateway's listening line, or 0.
std::uint16_t ListeningPort(const std::string& line, const std::string& name);

// Whether the gateway's protected service on loopback lets this host in: it answers "open\n".
bool ProtectedPortOpen(std::uint16_t port);

}  // namespace kzknock
