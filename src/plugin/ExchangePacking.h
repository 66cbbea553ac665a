// The key-exchange request's text packed for the wire: compressed with zlib, encrypted with the
// request encryptor under its default key, and Base64-encoded.
#pragma once

#include <string>
#include <string_view>

// zlib format: level 9, deflate method, window bits 15, memory level 9, default strategy; the
// whole text finished in one pass, the output collected 256 bytes at a time. Empty when the
// compression does not reach the end of the stream.
std::string CompressExchangeText(std::string_view text);

// CompressExchangeText, then EncryptField with an empty key, then Base64Encode. A text that
// does not compress is packed as empty compressed bytes, which still encrypt to one block.
std::string PackExchangeRequest(std::string_view text);
