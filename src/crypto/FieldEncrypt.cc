#include "crypto/FieldEncrypt.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "crypto/FieldSettings.h"

namespace {

constexpr std::size_t kBlockSize = 16;
// EVP_EncodeBlock counts in int: the most bytes whose text still has an int length.
constexpr std::size_t kMaxBase64Bytes = INT_MAX / 4 * 3;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The three ciphers, fetched once: an implicit fetch on every call would cost more than the
// encryption of a request.
class AesCbcCiphers {
  public:
    AesCbcCiphers()
        : aes128_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
          aes192_(EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr)),
          aes256_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {}
    ~AesCbcCiphers() {
        EVP_CIPHER_free(aes128_);
        EVP_CIPHER_free(aes192_);
        EVP_CIPHER_free(aes256_);
    }
    AesCbcCiphers(const AesCbcCiphers&) = delete;
    AesCbcCiphers& operator=(const AesCbcCiphers&) = delete;

    // Null for a key length that AES does not have.
    const EVP_CIPHER* ForKeyLength(std::size_t length) const {
        switch (length) {
            case 16:
                return aes128_;
            case 24:
                return aes192_;
            case 32:
                return aes256_;
            default:
                return nullptr;
        }
    }

  private:
    EVP_CIPHER* aes128_;
    EVP_CIPHER* aes192_;
    EVP_CIPHER* aes256_;
};

const AesCbcCiphers& Ciphers() {
    static const AesCbcCiphers ciphers;
    return ciphers;
}

}  // namespace

std::string EncryptField(std::string_view plain, std::string_view key) {
    const std::string_view effectiveKey = key.empty() ? std::string_view(DefaultFieldKey()) : key;
    const EVP_CIPHER* cipher = Ciphers().ForKeyLength(effectiveKey.size());
    if (cipher == nullptr || plain.size() > INT_MAX - kBlockSize)
        return {};
    // Each call starts from FieldIv() in a context of its own, so no call's chaining carries into
    // the next.
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex2(context.get(), cipher,
                                        reinterpret_cast<const unsigned char*>(effectiveKey.data()),
                                        reinterpret_cast<const unsigned char*>(FieldIv().data()),
                                        nullptr) != 1) {
        return {};
    }
    // EVP's block padding is PKCS #7: 1 to 16 bytes, each holding the count.
    std::string cipherText(plain.size() + kBlockSize - plain.size() % kBlockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipherText.data());
    int written = 0;
    int finalWritten = 0;
    if (EVP_EncryptUpdate(context.get(), out, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1 ||
        static_cast<std::size_t>(written + finalWritten) != cipherText.size()) {
        return {};
    }
    return cipherText;
}

std::string Base64Encode(const void* bytes, std::size_t count) {
    if (count > kMaxBase64Bytes)
        return {};
    // Four characters for every three bytes or part of them, and the terminator that
    // EVP_EncodeBlock writes after them.
    std::string text((count + 2) / 3 * 4 + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        static_cast<const unsigned char*>(bytes), static_cast<int>(count));
    text.resize(static_cast<std::size_t>(written));
    return text;
}
