// The AES-CBC cipher context that field encryption and decryption share; internal to
// kz_field_crypto. OpenSSL's type is named by its structure tag, so that the header holds on
// every platform.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct evp_cipher_ctx_st;  // EVP_CIPHER_CTX

namespace fieldcipher {

inline constexpr std::size_t kBlockSize = 16;

struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* context) const;
};
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, ContextDeleter>;

enum class Direction { kEncrypt, kDecrypt };

// A context of its own, set up with PKCS #7 padding for key (its bytes are the AES key as they
// stand: 16, 24 or 32 bytes select AES-128, -192 or -256; DefaultFieldKey() when it is empty)
// and FieldIv(). Null for a key of another length or when OpenSSL fails.
CipherContext NewContext(std::string_view key, Direction direction);

}  // namespace fieldcipher
