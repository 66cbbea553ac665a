// The knock: one fixed-width packet of 96 bytes that the SDK sends to the gateway over UDP, TCP
// or ICMP (as the echo request's payload), the same bytes on every transport.
//
//   offset size
//    0      4   magic "KZKN"
//    4      1   version, 1
//    5      1   number of IPv4 addresses that follow (0 to 4)
//    6      2   the protected port asked for, big-endian (0: the gateway's own)
//    8     16   the client's identity: the MD5 of its public key's PEM text
//   24      8   time of sending, seconds since 1970 UTC, big-endian, signed
//   32     16   nonce from the system's random source
//   48     16   up to four local IPv4 addresses, four bytes each; unused places are zero
//   64     32   HMAC-SHA256 of bytes 0 to 63 under the knock key
//
// The knock key is HKDF-SHA256 (salt: the client's identity, info: "kzspa knock v1") of the
// X25519 secret between the client's private key and the server's exchange key; the gateway
// finds the same secret from the server's private key and the client's public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kzknock {

inline constexpr std::size_t kPacketSize = 96;
inline constexpr std::size_t kSignedSize = 64;
inline constexpr std::uint8_t kPacketVersion = 1;
inline constexpr std::size_t kMaxAddresses = 4;

using ClientId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 16>;
using Ipv4 = std::array<std::uint8_t, 4>;
using KnockKey = std::array<std::uint8_t, 32>;
using Packet = std::array<std::uint8_t, kPacketSize>;

struct KnockFields {
    ClientId clientId{};
    std::int64_t timestamp = 0;
    Nonce nonce{};
    std::uint16_t accessPort = 0;
    // At most kMaxAddresses; Seal takes the first ones.
    std::vector<Ipv4> addresses;
};

// The identity from the MD5's 32 hex digits; empty when the text is not such digits.
std::optional<ClientId> ClientIdFromHex(std::string_view hex);
std::string ClientIdHex(const ClientId& id);

// The knock key between a PKCS #8 PEM private key and a PEM public key, both X25519; empty when
// either is not such a key.
std::optional<KnockKey> DeriveKnockKey(std::string_view privatePem, std::string_view publicPem,
                                       const ClientId& clientId);

// The packet for fields, with its tag under key.
Packet SealKnock(const KnockFields& fields, const KnockKey& key);

// The fields of a packet whose form is right (size, magic, version, address count, unused
// address places zero), without checking the tag; empty with *reason set otherwise.
std::optional<KnockFields> ParseKnock(std::span<const std::uint8_t> packet, std::string* reason);

// True when the packet's last 32 bytes are the tag of the first 64 under key.
bool VerifyKnockTag(std::span<const std::uint8_t> packet, const KnockKey& key);

// Dotted IPv4 text ("192.0.2.7") as its four bytes; empty for anything else.
std::optional<Ipv4> ParseIpv4(std::string_view text);
std::string Ipv4Text(const Ipv4& address);

// A fresh nonce; false when the random source fails.
bool RandomNonce(Nonce& nonce);

}  // namespace kzknock
