// Request-field encryption, checked against OpenSSL's own decryption and the RFC 4648 vectors.
#include "crypto/FieldEncrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/Process.h"

namespace {

// The documented defaults of KZ_FIELD_KEY and KZ_FIELD_IV.
const std::string kDefaultKey = "h8Rw2Kd#Pz6Nq1Tm";
// Sixteen bytes, one AES block, as CBC needs. EncryptField takes no vector as an argument, so the
// tests decrypt with this one unless they set KZ_FIELD_IV.
const std::string kDefaultIv = "n4Tq8Zr!Wb2Ld6Vy";

// Lets a unique_ptr free the context on every way out of Decrypt, including the early return on
// bad padding.
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The length is in bytes. Whatever is not 16 or 24 is taken as 32, and OpenSSL reads as many key
// bytes as the cipher needs, so callers must pass one of these three lengths.
const EVP_CIPHER* CbcFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        default:
            return EVP_aes_256_cbc();
    }
}

// OpenSSL's decryption with PKCS #7 padding checked; false when the padding is wrong.
bool Decrypt(const std::string& cipherText, const std::string& key, const std::string& iv,
             std::string& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    // OpenSSL may write up to one block more than its input during decryption, hence the 16 spare
    // bytes.
    plain.assign(cipherText.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int n = 0;
    int last = 0;
    // The final call writes behind the n bytes of the update and checks the padding. For a cipher
    // text of 32 bytes that holds 17 bytes of text, the update gives 16 and holds back the last
    // block, and the final call gives 1.
    if (EVP_DecryptInit_ex(context.get(), CbcFor(key.size()), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &n,
                          reinterpret_cast<const unsigned char*>(cipherText.data()),
                          static_cast<int>(cipherText.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + n, &last) != 1) {
        return false;
    }
    plain.resize(static_cast<std::size_t>(n + last));
    return true;
}

struct EncryptCase {
    const char* name;
    std::string plain;
    std::string key;          // the argument
    std::string expectedKey;  // what OpenSSL decrypts with
    // The next multiple of 16 above the length of the text, as padding is always added: 15 gives
    // 16, 16 gives 32 and 40 gives 48.
    std::size_t cipherSize;
};

TEST(EncryptField, CipherTextDecryptsWithOpenSsl) {
    const std::string key24 = "0123456789abcdefGHIJKLMN";
    const std::string key32 = "0123456789abcdefGHIJKLMNopqrstuv";
    // The text with NUL bytes is built with an explicit count, since it would otherwise end at its
    // first byte.
    const std::vector<EncryptCase> cases = {
        {"empty input is one block of padding", "", "", kDefaultKey, 16},
        {"15 bytes fill one block", std::string(15, 'a'), "", kDefaultKey, 16},
        {"16 bytes gain a whole padding block", std::string(16, 'b'), "", kDefaultKey, 32},
        {"17 bytes", std::string(17, 'c'), "", kDefaultKey, 32},
        {"NUL and high bytes", std::string("\0\xff\0x\x80", 5), "", kDefaultKey, 16},
        {"the default key given explicitly", "request body", kDefaultKey, kDefaultKey, 16},
        {"a 24-byte key is AES-192", "request body", key24, key24, 16},
        {"a 32-byte key is AES-256", std::string(40, 'z'), key32, key32, 48},
    };
    for (const EncryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cipherText = EncryptField(c.plain, c.key);
        // Stops here on a wrong size, so a refused encryption, which gives an empty text, is not
        // passed on to OpenSSL.
        ASSERT_EQ(cipherText.size(), c.cipherSize);
        std::string plain;
        ASSERT_TRUE(Decrypt(cipherText, c.expectedKey, kDefaultIv, plain));
        EXPECT_EQ(plain, c.plain);
    }
}

// Key and vector stay the same within a process and nothing random is mixed in, so equal input
// gives equal bytes.
TEST(EncryptField, SameInputGivesSameBytesAndEmptyKeyMeansDefault) {
    const std::string plain(100, 'q');
    const std::string first = EncryptField(plain, "");
    EXPECT_EQ(EncryptField(plain, ""), first);
    EXPECT_EQ(EncryptField(plain, kDefaultKey), first);
}

// The lengths lie next to 16, 24 and 32 or far off them. An empty result cannot be mistaken for a
// cipher text, because even empty input encrypts to 16 bytes.
TEST(EncryptField, KeyOfAnotherLengthGivesEmptyResult) {
    for (std::size_t length : {1u, 15u, 17u, 23u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(EncryptField("data", std::string(length, 'k')), "");
    }
}

TEST(DecryptField, OpensWhatEncryptFieldMadeUnderTheSameKey) {
    const std::string key24 = "0123456789abcdefGHIJKLMN";
    const std::string key32 = "0123456789abcdefGHIJKLMNopqrstuv";
    for (const std::string& key : {std::string(), kDefaultKey, key24, key32}) {
        for (const std::string& plain :
             {std::string(), std::string(16, 'b'), std::string(40, 'z')}) {
            SCOPED_TRACE(std::to_string(key.size()) + "-byte key, " + std::to_string(plain.size()) +
                         " bytes");
            // The empty plain text has to come back as a real, empty result and not as a refusal.
            EXPECT_EQ(DecryptField(EncryptField(plain, key), key), plain);
        }
    }
    EXPECT_EQ(DecryptField(EncryptField("request body", ""), kDefaultKey), "request body");
}

TEST(DecryptField, RefusesTextThatIsNotWholeBlocksOrNotPaddedOrUnderAnotherKeyLength) {
    // Twenty bytes make two blocks; the second holds the last 4 bytes of the text and 12 bytes of
    // padding.
    const std::string cipherText = EncryptField(std::string(20, 'p'), "");
    // A bit flipped in the next-to-last block flips the same bit of the last plain block: its
    // padding count becomes 13 where twelve bytes of padding are.
    std::string badPadding = cipherText;
    // With 32 bytes this is index 15, the last byte of the first block. CBC combines it with the
    // last byte of the second block, so the count 12 turns into 13.
    badPadding[cipherText.size() - 17] ^= 0x01;
    // In turn: no block at all, one byte short of two blocks, a wrong padding count, and a key
    // length that AES does not have.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {cipherText.substr(0, 31), ""},
        {badPadding, ""},
        {cipherText, std::string(17, 'k')},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(std::to_string(text.size()) + " bytes, " + std::to_string(key.size()) +
                     "-byte key");
        EXPECT_FALSE(DecryptField(text, key));
    }
}

TEST(Base64Encode, Rfc4648VectorsAndBinaryBytes) {
    // The last two go beyond the RFC. FB FF BF splits into the six-bit values 62, 63, 62, 63,
    // which reaches both special characters and would go wrong if high bytes were sign-extended.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {std::string("\xfb\xff\xbf\0", 4), "+/+/AA=="},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64Encode(bytes.data(), bytes.size()), text);
    }
}

TEST(Base64Encode, EncryptedEmptyInputIsTwentyFourCharacters) {
    const std::string cipherText = EncryptField("", "");
    const std::string text = Base64Encode(cipherText.data(), cipherText.size());
    // Sixteen bytes are five groups of three, giving 20 characters, and one byte left over, giving
    // two characters and two padding signs.
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
}

// The settings are read once per process; every case runs in a process of its own.
class FieldSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetDebugOutputCapture(
            [this](std::wstring_view line) { lines_.push_back(platform::WideToUtf8(line)); });
    }
    void TearDown() override {
        platform::SetDebugOutputCapture({});
        kztest::UnsetEnv("KZ_FIELD_KEY");
        kztest::UnsetEnv("KZ_FIELD_IV");
    }
    std::vector<std::string> lines_;
};

TEST_F(FieldSettingsTest, ValidKeyIsUsedAndMalformedVectorFallsBackWithOneLine) {
    const std::string key = "Aa1!Bb2@Cc3#Dd4$Ee5%Ff6^Gg7&Hh8*";
    kztest::SetEnv("KZ_FIELD_KEY", key);
    kztest::SetEnv("KZ_FIELD_IV", "short-vector");
    const std::string cipherText = EncryptField("payload", "");
    EncryptField("again", "");
    std::string plain;
    ASSERT_TRUE(Decrypt(cipherText, key, kDefaultIv, plain));
    EXPECT_EQ(plain, "payload");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("KZ_FIELD_IV"), std::string::npos);
}

TEST_F(FieldSettingsTest, ValidVectorIsUsedAndMalformedKeyFallsBackWithoutShowingIt) {
    const std::string iv = "~ 0123456789ABC}";
    kztest::SetEnv("KZ_FIELD_IV", iv);
    kztest::SetEnv("KZ_FIELD_KEY", "secret-of-18-bytes");
    const std::string cipherText = EncryptField("payload", "");
    std::string plain;
    ASSERT_TRUE(Decrypt(cipherText, kDefaultKey, iv, plain));
    EXPECT_EQ(plain, "payload");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("KZ_FIELD_KEY"), std::string::npos);
    EXPECT_EQ(lines_[0].find("secret"), std::string::npos);
}

TEST_F(FieldSettingsTest, VectorWithNonPrintableCharacterIsRefused) {
    kztest::SetEnv("KZ_FIELD_IV", "0123456789abcde\t");
    const std::string cipherText = EncryptField("x", "");
    std::string plain;
    ASSERT_TRUE(Decrypt(cipherText, kDefaultKey, kDefaultIv, plain));
    EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
