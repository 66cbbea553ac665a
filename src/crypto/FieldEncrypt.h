// Encryption of request data for the management server: AES in CBC mode with PKCS #7 padding,
// then Base64, so that it travels as plain ASCII. The server holds the same key and vector and
// decrypts with DecryptField.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The cipher text of plain under key (its bytes are the AES key as they stand: 16, 24 or 32 bytes
// select AES-128, -192 or -256), or under DefaultFieldKey() when key is empty; the vector is
// FieldIv() on every call. Empty on failure: a successful result holds at least one block.
std::string EncryptField(std::string_view plain, std::string_view key);

// The plain text of cipherText under the same rules (key, vector, padding); empty optional when
// it is not whole blocks, its padding is wrong or the key has another length. A successful
// result may be empty: one block of padding holds no bytes.
std::optional<std::string> DecryptField(std::string_view cipherText, std::string_view key);

// RFC 4648 Base64, standard alphabet with '=' padding, no line breaks. Empty for more than
// about 1.6 GB (INT_MAX / 4 * 3 bytes), whose text would be longer than an int counts.
std::string Base64Encode(const void* bytes, std::size_t count);
