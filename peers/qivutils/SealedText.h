// The tool's text form of an encrypted value:
//   "QV1:" Base64(nonce[16] || ciphertext[n] || tag[32])
// with SM4 in CTR mode under a fresh random nonce (the initial counter block) and
// tag = HMAC-SM3(mac key, "QV1:" || nonce || ciphertext), encrypt-then-MAC. Base64 is the
// standard alphabet with padding and no line breaks, so the text holds no zero byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ToolKey.h"

namespace qivutils {

inline constexpr std::string_view kSealedPrefix = "QV1:";
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kTagSize = 32;

// The length of the text that Seal makes of plainLength bytes.
std::size_t SealedLength(std::size_t plainLength);

// Empty optional when the cipher cannot run (no random source, no SM4 in the library).
std::optional<std::string> Seal(const ToolKey& key, std::string_view plain);

enum class UnsealResult { kOk, kNotToolText, kForged, kCipherFailed };

// Opens a text made by Seal under the same key. Anything else - another prefix, Base64 that
// is not exactly the canonical form, a text that was cut or changed anywhere - is refused
// before any byte is decrypted.
UnsealResult Unseal(const ToolKey& key, std::string_view text, std::string* plain);

}  // namespace qivutils
