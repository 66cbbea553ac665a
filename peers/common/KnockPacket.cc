/*
 * Builds, reads and authenticates the fixed-size knock packet, and converts identities and
 * addresses between text and bytes. A sender fills KnockFields, derives the key from its private
 * key and the peer's public one, and passes both to SealKnock. A receiver uses ParseKnock for the
 * form and the client's identity, derives the same key from the opposite halves of the two pairs,
 * and then calls VerifyKnockTag. Parsed fields are unproven until that last call returns true, and
 * the time and nonce are handed back without being judged.
 */
#include "KnockPacket.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "KeyMaterial.h"

namespace kzknock {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'Z', 'K', 'N'};
constexpr char kKdfInfo[] = "kzspa knock v1";
// The address places run from here to the tag: 16 bytes, room for kMaxAddresses of four bytes
// each.
constexpr std::size_t kAddressOffset = 48;
constexpr std::size_t kTagOffset = kSignedSize;
constexpr std::size_t kTagSize = kPacketSize - kTagOffset;  // HMAC-SHA256

// Writes the highest byte first: 443 (0x01BB) in two bytes becomes 01 BB. At most 8 bytes may be
// asked for, as a shift by 64 or more is undefined.
void PutBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t GetBigEndian(const std::uint8_t* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

// Capital letters give -1, so an identity has just one accepted spelling, the one ClientIdHex
// writes.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// False when the digest could not be made: tag is then left as it was.
bool Tag(const std::uint8_t* signedBytes, const KnockKey& key, std::uint8_t* tag) {
    // The digest covers everything before the tag, the address count and the unused places
    // included, so a change to any of those bytes changes the tag.
    unsigned int size = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), signedBytes, kSignedSize,
                tag, &size) != nullptr &&
           size == kTagSize;
}

}  // namespace

std::optional<ClientId> ClientIdFromHex(std::string_view hex) {
    ClientId id{};
    if (hex.size() != 2 * id.size())
        return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit of each pair is the high half: "a7" gives 10 << 4 | 7, which is 0xA7.
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

std::string ClientIdHex(const ClientId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : id) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// Either end can call this: X25519 gives the same secret for one side's private key with the
// other's public key. Both must pass the same clientId, because it is the salt and another one
// gives another key.
std::optional<KnockKey> DeriveKnockKey(std::string_view privatePem, std::string_view publicPem,
                                       const ClientId& clientId) {
    std::optional<std::array<std::uint8_t, 32>> secret =
        knockcore::X25519SharedSecret(privatePem, publicPem);
    if (!secret)
        return std::nullopt;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go now; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (context == nullptr)
        return std::nullopt;
    // A writable array, because the parameter constructor takes a non-const char pointer.
    char digest[] = "SHA256";
    // The info length leaves out the closing zero byte of kKdfInfo. Another implementation that
    // counted it would derive a different key.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret->data(), secret->size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(clientId.data()), clientId.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKdfInfo),
                                          sizeof(kKdfInfo) - 1),
        OSSL_PARAM_construct_end()};
    KnockKey key{};
    const bool derived = EVP_KDF_derive(context, key.data(), key.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    // Done before the result is looked at, so the raw secret is wiped whether or not the
    // derivation worked.
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!derived)
        return std::nullopt;
    return key;
}

Packet SealKnock(const KnockFields& fields, const KnockKey& key) {
    // Starts as all zeros, which leaves the unused address places as ParseKnock demands them.
    Packet packet{};
    std::memcpy(packet.data(), kMagic, sizeof(kMagic));
    packet[4] = kPacketVersion;
    // Caps the list so that the copies below cannot run into the tag; addresses after the fourth
    // are dropped.
    const std::size_t count = std::min(fields.addresses.size(), kMaxAddresses);
    packet[5] = static_cast<std::uint8_t>(count);
    PutBigEndian(&packet[6], fields.accessPort, 2);
    std::memcpy(&packet[8], fields.clientId.data(), fields.clientId.size());
    PutBigEndian(&packet[24], static_cast<std::uint64_t>(fields.timestamp), 8);
    std::memcpy(&packet[32], fields.nonce.data(), fields.nonce.size());
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(&packet[kAddressOffset + 4 * i], fields.addresses[i].data(), 4);
    // A tag that could not be made stays zero, and the gateway refuses the packet.
    Tag(packet.data(), key, &packet[kTagOffset]);
    return packet;
}

std::optional<KnockFields> ParseKnock(std::span<const std::uint8_t> packet, std::string* reason) {
    // The size comes first because all later reads use fixed offsets without a check of their own.
    if (packet.size() != kPacketSize) {
        *reason =
            "size " + std::to_string(packet.size()) + " is not " + std::to_string(kPacketSize);
        return std::nullopt;
    }
    if (std::memcmp(packet.data(), kMagic, sizeof(kMagic)) != 0) {
        *reason = "not a knock";
        return std::nullopt;
    }
    if (packet[4] != kPacketVersion) {
        *reason = "version " + std::to_string(packet[4]) + " unknown";
        return std::nullopt;
    }
    const std::size_t count = packet[5];
    // Must precede the loop below, whose start offset is computed from count.
    if (count > kMaxAddresses) {
        *reason =
            "address count " + std::to_string(count) + " above " + std::to_string(kMaxAddresses);
        return std::nullopt;
    }
    // With one address, bytes 52 to 63 must be zero; with four, the loop has nothing to check.
    for (std::size_t i = kAddressOffset + 4 * count; i < kTagOffset; ++i) {
        if (packet[i] != 0) {
            *reason = "unused address bytes are not zero";
            return std::nullopt;
        }
    }
    KnockFields fields;
    fields.accessPort = static_cast<std::uint16_t>(GetBigEndian(&packet[6], 2));
    std::memcpy(fields.clientId.data(), &packet[8], fields.clientId.size());
    // The cast back to signed restores a time before 1970 that SealKnock wrote as unsigned.
    fields.timestamp = static_cast<std::int64_t>(GetBigEndian(&packet[24], 8));
    std::memcpy(fields.nonce.data(), &packet[32], fields.nonce.size());
    fields.addresses.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Ipv4 address;
        std::memcpy(address.data(), &packet[kAddressOffset + 4 * i], 4);
        fields.addresses.push_back(address);
    }
    return fields;
}

bool VerifyKnockTag(std::span<const std::uint8_t> packet, const KnockKey& key) {
    if (packet.size() != kPacketSize)
        return false;
    std::uint8_t tag[kTagSize] = {};
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing of a
    // refusal does not tell how much of a tag was right.
    return Tag(packet.data(), key, tag) &&
           CRYPTO_memcmp(tag, &packet[kTagOffset], sizeof(tag)) == 0;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
    Ipv4 address{};
    std::size_t part = 0;
    std::size_t digits = 0;
    unsigned value = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // Refuses an empty part, as in "1..2.3", and a fifth part before it would be written
            // past the array.
            if (digits == 0 || part == address.size())
                return std::nullopt;
            address[part++] = static_cast<std::uint8_t>(value);
            digits = 0;
            value = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            // "07" is not read as 7: a part is 0 or starts with another digit.
            if (digits == 1 && value == 0)
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Tested after each digit: "256" passes 2 and 25 and stops at 256, so the narrowing
            // cast above never loses bits.
            if (value > 255)
                return std::nullopt;
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    // Catches too few parts: "1.2.3" ends with part at 3.
    if (part != address.size())
        return std::nullopt;
    return address;
}

std::string Ipv4Text(const Ipv4& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
}

bool RandomNonce(Nonce& nonce) {
    return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
}

}  // namespace kzknock
