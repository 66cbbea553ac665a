// Key pairs for authenticating knocks: X25519 keys as PEM text (SubjectPublicKeyInfo for the
// public key, PKCS #8 for the private key), and MD5 digests as lowercase hex text.
#pragma once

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

std::string Md5Hex(std::string_view text);

// Overwrites the text's bytes before it is dropped.
void WipeText(std::string& text);

}  // namespace knockcore
