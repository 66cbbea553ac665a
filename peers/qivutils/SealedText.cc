/*
 * Turns bytes into the sealed text form and back. Seal draws a nonce, encrypts, tags the result
 * and encodes everything as one Base64 block behind the prefix. Unseal undoes this in the opposite
 * order and compares the tag before it decrypts. Both directions share the same Tag and
 * ApplyCipher helpers, so a change to either helper makes texts sealed earlier unreadable.
 */
#include "SealedText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "crypto/FieldEncrypt.h"

namespace qivutils {
namespace {

constexpr std::size_t kOverhead = kNonceSize + kTagSize;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Rounds up to whole groups of three bytes, four characters each: 48 bytes give 64 characters and
// 49 give 68.
std::size_t Base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Only the exact text that Base64Encode makes of some bytes is accepted.
std::optional<std::vector<unsigned char>> Base64DecodeCanonical(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" reports 3, and taking off its
    // two '=' leaves the 1 real byte.
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // Encoding again catches other spellings of the same bytes: "QR==" decodes to the same byte as
    // "QQ==" but does not match it. Surrounding white space, which the decoder skips, fails here
    // too.
    if (Base64Encode(bytes.data(), bytes.size()) != text)
        return std::nullopt;
    return bytes;
}

bool Tag(const ToolKey& key, const unsigned char* nonceAndCiphertext, std::size_t length,
         unsigned char* tag) {
    // The tag covers the prefix as well as the nonce and ciphertext, which must lie next to each
    // other in memory.
    std::vector<unsigned char> message(kSealedPrefix.begin(), kSealedPrefix.end());
    message.insert(message.end(), nonceAndCiphertext, nonceAndCiphertext + length);
    unsigned int tagLength = 0;
    return HMAC(EVP_sm3(), key.mac.data(), static_cast<int>(key.mac.size()), message.data(),
                message.size(), tag, &tagLength) != nullptr &&
           tagLength == kTagSize;
}

// SM4-CTR is its own inverse.
bool ApplyCipher(const ToolKey& key, const unsigned char* nonce, const unsigned char* in,
                 std::size_t length, unsigned char* out) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    int finished = 0;
    // The chain stops at the first failure, so a null context is not used. The final test demands
    // as many output bytes as input bytes, as a stream mode gives.
    return context != nullptr &&
           EVP_EncryptInit_ex(context.get(), EVP_sm4_ctr(), nullptr, key.cipher.data(), nonce) ==
               1 &&
           EVP_EncryptUpdate(context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
           EVP_EncryptFinal_ex(context.get(), out + written, &finished) == 1 &&
           static_cast<std::size_t>(written + finished) == length;
}

}  // namespace

std::size_t SealedLength(std::size_t plainLength) {
    // Even an empty value takes 68 characters: 4 of prefix and 64 for the 48 bytes of nonce and
    // tag.
    return kSealedPrefix.size() + Base64Length(kOverhead + plainLength);
}

std::optional<std::string> Seal(const ToolKey& key, std::string_view plain) {
    // One buffer holds nonce, ciphertext and tag in their final order. The steps below depend on
    // that order too, since Tag reads what ApplyCipher has just written.
    std::vector<unsigned char> sealed(kOverhead + plain.size());
    unsigned char* nonce = sealed.data();
    unsigned char* ciphertext = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1 ||
        !ApplyCipher(key, nonce, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                     ciphertext) ||
        !Tag(key, nonce, kNonceSize + plain.size(), ciphertext + plain.size())) {
        return std::nullopt;
    }
    return std::string(kSealedPrefix) + Base64Encode(sealed.data(), sealed.size());
}

UnsealResult Unseal(const ToolKey& key, std::string_view text, std::string* plain) {
    if (!text.starts_with(kSealedPrefix))
        return UnsealResult::kNotToolText;
    std::optional<std::vector<unsigned char>> sealed =
        Base64DecodeCanonical(text.substr(kSealedPrefix.size()));
    // Without this lower bound the subtraction below would wrap around. Exactly 48 bytes is valid
    // and opens to an empty value.
    if (!sealed || sealed->size() < kOverhead)
        return UnsealResult::kNotToolText;
    const std::size_t length = sealed->size() - kOverhead;
    const unsigned char* nonce = sealed->data();
    const unsigned char* ciphertext = nonce + kNonceSize;
    unsigned char expected[kTagSize];
    if (!Tag(key, nonce, kNonceSize + length, expected))
        return UnsealResult::kCipherFailed;
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // show how much of a tag matched.
    if (CRYPTO_memcmp(expected, ciphertext + length, kTagSize) != 0)
        return UnsealResult::kForged;
    // Decrypted into a local string, so the caller's plain stays unchanged on every failure.
    std::string opened(length, '\0');
    if (!ApplyCipher(key, nonce, ciphertext, length,
                     reinterpret_cast<unsigned char*>(opened.data()))) {
        return UnsealResult::kCipherFailed;
    }
    *plain = std::move(opened);
    return UnsealResult::kOk;
}

}  // namespace qivutils
