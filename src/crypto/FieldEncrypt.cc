#include "crypto/FieldEncrypt.h"

#include <openssl/evp.h>

#include <climits>

#include "crypto/FieldCipher.h"

using fieldcipher::kBlockSize;

namespace {

// EVP_EncodeBlock counts in int: the most bytes whose text still has an int length.
constexpr std::size_t kMaxBase64Bytes = INT_MAX / 4 * 3;

}  // namespace

std::string EncryptField(std::string_view plain, std::string_view key) {
    if (plain.size() > INT_MAX - kBlockSize)
        return {};
    // Each call starts from FieldIv() in a context of its own, so no call's chaining carries into
    // the next.
    fieldcipher::CipherContext context =
        fieldcipher::NewContext(key, fieldcipher::Direction::kEncrypt);
    if (!context)
        return {};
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
