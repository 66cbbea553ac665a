// The server's own X25519 key pair for the key exchange, kept in the state folder as PKCS #8 PEM
// text (exchange_key.pem, readable by its owner only) and made there when missing or empty.
#pragma once

#include <optional>
#include <string>

namespace kzmgmt {

// The public key as PEM SubjectPublicKeyInfo text, the form the SPA SDK makes.
std::optional<std::string> LoadOrCreateExchangeKey(const std::wstring& folder, std::string& error);

}  // namespace kzmgmt
