/*
 * Prepares OpenSSL contexts for AES in CBC mode, ready for the caller to feed data through.
 * NewContext picks the cipher by the key's length from a set that is fetched once and shared
 * between calls, then loads key and IV into a new context. Failure at any of these steps gives a
 * null context.
 */
#include "crypto/FieldCipher.h"

#include <openssl/evp.h>

#include "crypto/FieldSettings.h"

namespace fieldcipher {
namespace {

// The three ciphers, fetched once: an implicit fetch on every call would cost more than the
// encryption of a request.
class AesCbcCiphers {
  public:
    // A fetch that fails leaves a null pointer, which ForKeyLength passes on, so only keys of that
    // length are refused.
    AesCbcCiphers()
        : aes128_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
          aes192_(EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr)),
          aes256_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {}
    ~AesCbcCiphers() {
        EVP_CIPHER_free(aes128_);
        EVP_CIPHER_free(aes192_);
        EVP_CIPHER_free(aes256_);
    }
    // A copy would free the same three ciphers a second time.
    AesCbcCiphers(const AesCbcCiphers&) = delete;
    AesCbcCiphers& operator=(const AesCbcCiphers&) = delete;

    // Null for a key length that AES does not have.
    const EVP_CIPHER* ForKeyLength(std::size_t length) const {
        // The length is in bytes: 16 stands for a 128-bit key.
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
    // Built on the first call, and only once even when several threads arrive together.
    static const AesCbcCiphers ciphers;
    return ciphers;
}

}  // namespace

void ContextDeleter::operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
}

CipherContext NewContext(std::string_view key, Direction direction) {
    // The default key replaces an empty one before the length check, so it is held to the same
    // three lengths.
    const std::string_view effectiveKey = key.empty() ? std::string_view(DefaultFieldKey()) : key;
    const EVP_CIPHER* cipher = Ciphers().ForKeyLength(effectiveKey.size());
    if (cipher == nullptr)
        return nullptr;
    CipherContext context(EVP_CIPHER_CTX_new());
    // When the setup fails, returning null also frees the context just made, through its deleter.
    if (!context || EVP_CipherInit_ex2(context.get(), cipher,
                                       reinterpret_cast<const unsigned char*>(effectiveKey.data()),
                                       reinterpret_cast<const unsigned char*>(FieldIv().data()),
                                       direction == Direction::kEncrypt ? 1 : 0, nullptr) != 1) {
        return nullptr;
    }
    return context;
}

}  // namespace fieldcipher
