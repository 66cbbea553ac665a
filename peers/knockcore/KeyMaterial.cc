#include "KeyMaterial.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace knockcore {
namespace {

enum class PemKind { kPrivateKey, kPublicKey };

// The key that pem holds when it is an X25519 key of that kind; null otherwise.
PkeyPtr ReadX25519Pem(std::string_view pem, PemKind kind) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in)
        return nullptr;
    PkeyPtr key(kind == PemKind::kPrivateKey
                    ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)
                    : PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    // PEM parsing also accepts other algorithms, RSA for instance, so the type is checked
    // afterwards; a key of another type is freed on return.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_X25519)
        return nullptr;
    return key;
}

std::optional<std::string> PublicPemOf(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1)
        return std::nullopt;
    return BioText(out.get());
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

void BioDeleter::operator()(BIO* bio) const {
    BIO_free(bio);
}

std::optional<std::string> BioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes must be copied while the BIO lives.
    long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr)
        return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<KeyPairText> GenerateKeyPair() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key)
        return std::nullopt;
    std::optional<std::string> publicKey = PublicPemOf(key.get());
    BioPtr private_bio(BIO_new(BIO_s_secmem()));
    if (!publicKey || !private_bio ||
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1) {
        return std::nullopt;
    }
    std::optional<std::string> privateKey = BioText(private_bio.get());
    if (!privateKey)
        return std::nullopt;
    KeyPairText pair{std::move(*publicKey), std::move(*privateKey), {}};
    // The digest covers the whole PEM text, header and line breaks included, not the raw key
    // bytes.
    pair.publicKeyMd5 = Md5Hex(pair.publicKey);
    return pair;
}

std::optional<std::string> PublicKeyPemOf(std::string_view privatePem) {
    PkeyPtr key = ReadX25519Pem(privatePem, PemKind::kPrivateKey);
    return key ? PublicPemOf(key.get()) : std::nullopt;
}

bool IsX25519PublicKeyPem(std::string_view pem) {
    return ReadX25519Pem(pem, PemKind::kPublicKey) != nullptr;
}

std::optional<std::array<std::uint8_t, 32>> X25519SharedSecret(std::string_view privatePem,
                                                               std::string_view publicPem) {
    PkeyPtr own = ReadX25519Pem(privatePem, PemKind::kPrivateKey);
    PkeyPtr peer = ReadX25519Pem(publicPem, PemKind::kPublicKey);
    if (!own || !peer)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
    std::array<std::uint8_t, 32> secret{};
    std::size_t size = secret.size();
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), secret.data(), &size) != 1 || size != secret.size()) {
        return std::nullopt;
    }
    return secret;
}

std::string Md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0x0a becomes "0a", so MD5's 16 bytes give 32 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

void WipeText(std::string& text) {
    // Overwritten before clear, which resets the length but can leave the old bytes in the buffer.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace knockcore
