#include "ExchangeKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace kzmgmt {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::optional<std::string> PublicKeyOf(const std::string& privatePem) {
    std::unique_ptr<BIO, BioDeleter> in(
        BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_X25519)
        return std::nullopt;
    std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1)
        return std::nullopt;
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    if (size <= 0)
        return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> LoadOrCreateExchangeKey(const std::wstring& folder, std::string& error) {
    const std::wstring path = platform::JoinPath(folder, kExchangeKeyFile);
    if (platform::FileExists(path)) {
        std::optional<std::string> privatePem = platform::ReadWholeFile(path);
        std::optional<std::string> publicKey = privatePem ? PublicKeyOf(*privatePem) : std::nullopt;
        if (privatePem)
            knockcore::WipeText(*privatePem);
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
