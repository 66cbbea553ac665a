#include "ExchangeKey.h"

#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "StateFiles.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace kzmgmt {

std::optional<std::string> LoadOrCreateExchangeKey(const std::wstring& folder, std::string& error) {
    const std::wstring path = platform::JoinPath(folder, kExchangeKeyFile);
    bool failed = false;
    std::optional<std::string> privatePem = ReadStateFile(path, &failed);
    if (failed) {
        error = "exchange_key.pem: cannot read it: " +
                platform::WideToUtf8(platform::DescribeLastError());
        return std::nullopt;
    }
    if (privatePem) {
        std::optional<std::string> publicKey = knockcore::PublicKeyPemOf(*privatePem);
        knockcore::WipeText(*privatePem);
        if (!publicKey)
            error = "exchange_key.pem is not an X25519 private key";
        return publicKey;
    }
    // Missing or empty: no key was ever handed out from it, so a new one takes its place.
    std::optional<knockcore::KeyPairText> pair = knockcore::GenerateKeyPair();
    if (!pair) {
        error = "cannot make the exchange key";
        return std::nullopt;
    }
    const bool written = WriteStateFile(path, pair->privateKey);
    knockcore::WipeText(pair->privateKey);
    if (!written) {
        error =
            "cannot write exchange_key.pem: " + platform::WideToUtf8(platform::DescribeLastError());
        return std::nullopt;
    }
    return pair->publicKey;
}

}  // namespace kzmgmt
