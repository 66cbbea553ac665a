// The server's side of the field encryption, in a file of its own so that the plug-in's static
// link leaves it out.
#include <openssl/evp.h>

#include <climits>

#include "crypto/FieldCipher.h"
#include "crypto/FieldEncrypt.h"

using fieldcipher::kBlockSize;

std::optional<std::string> DecryptField(std::string_view cipherText, std::string_view key) {
    if (cipherText.empty() || cipherText.size() % kBlockSize != 0 ||
        cipherText.size() > INT_MAX - kBlockSize) {
        return std::nullopt;
    }
    fieldcipher::CipherContext context =
        fieldcipher::NewContext(key, fieldcipher::Direction::kDecrypt);
    if (!context)
        return std::nullopt;
    // Room for what EVP may write before it has seen the last block.
    std::string plain(cipherText.size() + kBlockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptUpdate(context.get(), out, &written,
                          reinterpret_cast<const unsigned char*>(cipherText.data()),
                          static_cast<int>(cipherText.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) != 1) {
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written + finalWritten));
    return plain;
}
