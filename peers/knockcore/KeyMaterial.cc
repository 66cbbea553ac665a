#include "KeyMaterial.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace knockcore {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::optional<std::string> BioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr)
        return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<KeyPairText> GenerateKeyPair() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key)
        return std::nullopt;
    BioPtr public_bio(BIO_new(BIO_s_mem()));
    BioPtr private_bio(BIO_new(BIO_s_secmem()));
    if (!public_bio || !private_bio || PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1 ||
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1) {
        return std::nullopt;
    }
    std::optional<std::string> publicKey = BioText(public_bio.get());
    std::optional<std::string> privateKey = BioText(private_bio.get());
    if (!publicKey || !privateKey)
        return std::nullopt;
    KeyPairText pair{std::move(*publicKey), std::move(*privateKey), {}};
    pair.publicKeyMd5 = Md5Hex(pair.publicKey);
    return pair;
}

std::string Md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

void WipeText(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace knockcore
