#include "crypto/FieldEncrypt.h"

#include <openssl/evp.h>

#include <climits>

#include "crypto/FieldCipher.h"

using fieldcipher::kBlockSize;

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
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve((count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const unsigned group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += kAlphabet[group & 0x3F];
    }
    if (count - i == 1) {
        const unsigned group = in[i] << 16;
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += "==";
    } else if (count - i == 2) {
        const unsigned group = (in[i] << 16) | (in[i + 1] << 8);
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += '=';
    }
    return text;
}
