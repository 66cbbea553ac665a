// The cross-built libraries link into a Windows program and work there: each case runs one
// known answer through one library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>

namespace {

TEST(WindowsLibraries, JsonCppParsesAndWrites) {
    const std::string text = R"({"a":[1,2,{"b":"c"}]})";
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    EXPECT_EQ(root["a"][2]["b"].asString(), "c");
    Json::StreamWriterBuilder writer;
    // No indentation means no line breaks or spaces, so the result can equal the compact input
    // byte for byte.
    writer["indentation"] = "";
    EXPECT_EQ(Json::writeString(writer, root), text);
}

TEST(WindowsLibraries, LibcryptoDigestsAndDrawsRandomBytes) {
    // Sized for the longest digest; EVP_Digest sets length to the bytes really written, 32 for
    // SHA-256, and the loop prints just those.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &length, EVP_sha256(), nullptr), 1);
    std::ostringstream hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char kDigits[] = "0123456789abcdef";
        // High half first: the byte 0xba gives 'b', then 'a'.
        hex << kDigits[digest[i] >> 4] << kDigits[digest[i] & 15];
    }
    EXPECT_EQ(hex.str(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Seeding reads the system's random source: this fails where a Windows library is missing.
    std::array<unsigned char, 32> first{}, second{};
    ASSERT_EQ(RAND_bytes(first.data(), first.size()), 1);
    ASSERT_EQ(RAND_bytes(second.data(), second.size()), 1);
    // Two equal draws of 256 bits are out of the question by chance, so a match would mean a
    // generator that repeats itself.
    EXPECT_NE(first, second);
}

TEST(WindowsLibraries, LibsslMakesATlsContext) {
    // The deleter is OpenSSL's own free function, as the context must not go through delete.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION), 1);
}

TEST(WindowsLibraries, SqliteRunsAQueryWithDebiansOptions) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (40), (2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT sum(v) FROM t", -1, &statement, nullptr),
              SQLITE_OK);
    // An aggregate without GROUP BY gives exactly one row, here 40 + 2 = 42.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 42);
    // Has to happen before db goes out of scope: sqlite3_close refuses to close a connection that
    // still has an unfinalized statement.
    sqlite3_finalize(statement);
    // 1 stands for the serialized threading mode. The option below is named without its SQLITE_
    // prefix, which the function accepts.
    EXPECT_EQ(sqlite3_threadsafe(), 1);
    EXPECT_EQ(sqlite3_compileoption_used("SECURE_DELETE"), 1);
}

TEST(WindowsLibraries, ZlibChecksums) {
    const char text[] = "123456789";
    // sizeof counts the terminating NUL, so 10 - 1 = 9 digits are summed. The expected value is
    // the standard check value of CRC-32 for them.
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(text), sizeof text - 1), 0xCBF43926u);
}

class Counter {
  public:
    virtual ~Counter() = default;
    virtual int next() = 0;
};

class MockCounter : public Counter {
  public:
    MOCK_METHOD(int, next, (), (override));
};

TEST(WindowsLibraries, GoogleMockMatchesCalls) {
    MockCounter counter;
    // Exactly two calls are allowed: a third fails at once, a missing one when the mock is
    // destroyed. The sum is 3 whichever operand is evaluated first.
    EXPECT_CALL(counter, next()).WillOnce(testing::Return(1)).WillOnce(testing::Return(2));
    EXPECT_EQ(counter.next() + counter.next(), 3);
}

}  // namespace
