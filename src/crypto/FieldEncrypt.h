// Encryption of request data for the management server: AES in CBC mode with PKCS #7 padding,
// then Base64, so that it travels as plain ASCII. The server holds the same key and vector.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The cipher text of plain under key (its bytes are the AES key as they stand: 16, 24 or 32 bytes
// select AES-128, -192 or -256), or under DefaultFieldKey() when key is empty; the vector is
// FieldIv() on every call. Empty on failure: a successful result holds at least one block.
std::string EncryptField(std::string_view plain, std::string_view key);

// RFC 4648 Base64, standard alphabet with '=' padding, no line breaks. Empty for more than
// about 1.6 GB (INT_MAX / 4 * 3 bytes), whose text would be longer than an int counts.
std::string Base64Encode(const void* bytes, std::size_t count);
