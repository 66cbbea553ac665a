// The key-exchange request's packing, undone with zlib's and OpenSSL's own calls.
#include "plugin/ExchangePacking.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

namespace {

// The documented defaults of KZ_FIELD_KEY and KZ_FIELD_IV.
const std::string kDefaultKey = "h8Rw2Kd#Pz6Nq1Tm";
// Key and IV are 16 characters each: EVP_DecryptInit_ex takes no lengths and reads 16 bytes from
// both for AES-128-CBC.
const std::string kDefaultIv = "n4Tq8Zr!Wb2Ld6Vy";

// The same settings in a single call with room for everything.
std::string ReferenceDeflate(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after deflateInit2 because the bound depends on the stream's settings;
    // with that much room a single Z_FINISH call reaches Z_STREAM_END.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// size is the room for the result, not its expected length: uncompress fails when the text needs
// more, and a shorter text is cut to its real length.
std::string Inflate(const std::string& compressed, std::size_t size) {
    std::string text(size, '\0');
    uLongf length = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
              Z_OK);
    text.resize(length);
    return text;
}

// EVP_DecodeBlock counts padding as zero bytes, so they are taken off by the number of '=' signs:
// "QQ==" decodes to 3 bytes, less 2 leaves the single byte "A".
std::string DecodeBase64(const std::string& text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

// Update holds back the last block until Final has checked and removed its padding. For 32 bytes
// of cipher text, Update yields 16 and Final 0 to 15 more, so the plain text is n + last bytes
// long.
std::string Decrypt(const std::string& cipherText) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    std::string plain(cipherText.size(), '\0');
    int n = 0;
    int last = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(kDefaultKey.data()),
                                 reinterpret_cast<const unsigned char*>(kDefaultIv.data())),
              1);
    EXPECT_EQ(EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(cipherText.data()),
                                static_cast<int>(cipherText.size())),
              1);
    EXPECT_EQ(EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                                  &last),
              1);
    plain.resize(static_cast<std::size_t>(n + last));
    return plain;
}

// Text that compresses to well over one 256-byte output chunk.
std::string LittleCompressibleText(std::size_t size) {
    // The fixed seed gives the same text on every run. Its 90 symbols, '!' to 'z', carry about 6.5
    // bits each, so even 600 characters need well over 256 bytes.
    std::mt19937 random(7);
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<char>('!' + random() % 90);
    return text;
}

TEST(ExchangePacking, CompressionEqualsOneZlibPassWithTheRequestSettings) {
    for (const std::string& text : {std::string(), std::string("{\n   \"uid\" : \"u-1\"\n}\n"),
                                    LittleCompressibleText(3000)}) {
        SCOPED_TRACE(text.size());
        const std::string compressed = CompressExchangeText(text);
        EXPECT_EQ(compressed, ReferenceDeflate(text));
        // Level 9 and window bits 15 show in the zlib header.
        ASSERT_GE(compressed.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0xDA);
        // The spare byte keeps the output buffer non-empty for the empty text, and would let one
        // surplus byte show up as a difference.
        EXPECT_EQ(Inflate(compressed, text.size() + 1), text);
    }
}

TEST(ExchangePacking, PackedTextUnpacksToTheRequest) {
    const std::string text =
        "{\n   \"device_id\" : \"d\",\n   \"ticket\" : \"t\"\n}\n" + LittleCompressibleText(600);
    const std::string packed = PackExchangeRequest(text);
    // Checked before decoding, since EVP_DecodeBlock tolerates surrounding white space; a line
    // break in the packed text fails here.
    EXPECT_EQ(packed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The layers come off in reverse: Base64 outermost, then AES, then the zlib stream.
    const std::string compressed = Decrypt(DecodeBase64(packed));
    EXPECT_EQ(compressed, CompressExchangeText(text));
    EXPECT_EQ(Inflate(compressed, text.size()), text);
}

}  // namespace
