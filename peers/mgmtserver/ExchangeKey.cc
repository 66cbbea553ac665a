/*
 * Returns the public half of the server's exchange key. Only the private key is stored, so the
 * public one is derived from it at each later start, and the private text is wiped from memory on
 * the way out.
 */
#include "ExchangeKey.h"

#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace kzmgmt {

std::optional<std::string> LoadOrCreateExchangeKey(const std::wstring& folder, std::string& error) {
    const std::wstring path = platform::JoinPath(folder, kExchangeKeyFile);
    if (platform::FileExists(path)) {
        std::optional<std::string> privatePem = platform::ReadWholeFile(path);
        std::optional<std::string> publicKey =
            privatePem ? knockcore::PublicKeyPemOf(*privatePem) : std::nullopt;
        if (privatePem)
            knockcore::WipeText(*privatePem);
        // Also reached when the file cannot be read. An existing file is never replaced, so the
        // server's key does not change unnoticed.
        if (!publicKey)
            error = "exchange_key.pem is not an X25519 private key";
        return publicKey;
    }
    std::optional<knockcore::KeyPairText> pair = knockcore::GenerateKeyPair();
    if (!pair) {
        error = "cannot make the exchange key";
        return std::nullopt;
    }
    const bool written = platform::WriteNewPrivateFile(path, pair->privateKey);
    knockcore::WipeText(pair->privateKey);
    if (!written) {
        error = "cannot write exchange_key.pem";
        return std::nullopt;
    }
    return pair->publicKey;
}

}  // namespace kzmgmt
