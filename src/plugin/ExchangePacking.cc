/*
 * Turns request text into one Base64 string: zlib compresses it, the field encryption takes the
 * compressed bytes, and the encoder takes the cipher text.
 */
#include "plugin/ExchangePacking.h"

#include <zlib.h>

#include <climits>

#include "crypto/FieldEncrypt.h"

namespace {

constexpr int kCompressionLevel = 9;
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 9;
constexpr std::size_t kOutputChunk = 256;

}  // namespace

std::string CompressExchangeText(std::string_view text) {
    // avail_in is an unsigned int, so the cast below would cut a longer text short. It is refused
    // before any stream exists that would need freeing.
    if (text.size() > UINT_MAX)
        return {};
    z_stream stream{};
    if (deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, kWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    std::string compressed;
    unsigned char chunk[kOutputChunk];
    int status = Z_OK;
    // deflate answers Z_OK while the chunk fills up before the stream ends: 600 compressed bytes
    // take three rounds, of 256, 256 and 88.
    do {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        status = deflate(&stream, Z_FINISH);
        compressed.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - stream.avail_out);
    } while (status == Z_OK);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return {};
    return compressed;
}

std::string PackExchangeRequest(std::string_view text) {
    const std::string cipherText = EncryptField(CompressExchangeText(text), "");
    return Base64Encode(cipherText.data(), cipherText.size());
}
