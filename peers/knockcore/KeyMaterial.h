// Key pairs for authenticating knocks: X25519 keys as PEM text (SubjectPublicKeyInfo for the
// public key, PKCS #8 for the private key), and MD5 digests as lowercase hex text. The
// management-server peer reads and writes its keys and certificates with the same helpers.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace knockcore {

struct KeyPairText {
    std::string publicKey;
    std::string privateKey;
    std::string publicKeyMd5;
};

// A fresh pair from the system's random source; empty when OpenSSL fails.
std::optional<KeyPairText> GenerateKeyPair();

// The public key of an X25519 private key in PEM, as the PEM that GenerateKeyPair makes; empty
// when the text is not such a key.
std::optional<std::string> PublicKeyPemOf(std::string_view privatePem);

// True when pem is an X25519 public key in PEM (SubjectPublicKeyInfo).
bool IsX25519PublicKeyPem(std::string_view pem);

// The X25519 secret between a private key (PKCS #8 PEM) and a public key (PEM); empty when either
// is not an X25519 key of its kind.
std::optional<std::array<std::uint8_t, 32>> X25519SharedSecret(std::string_view privatePem,
                                                               std::string_view publicPem);

std::string Md5Hex(std::string_view text);

// Overwrites the text's bytes before it is dropped.
void WipeText(std::string& text);

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct BioDeleter {
    void operator()(BIO* bio) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// What was written to a memory BIO; empty when nothing was.
std::optional<std::string> BioText(BIO* bio);

}  // namespace knockcore
