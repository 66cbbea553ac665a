// Microseconds to pack one key-exchange request (styled JSON, zlib, AES-CBC, Base64) beside the
// same work done as a plain sequence of library calls that reuse their contexts.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>

#include "crypto/FieldSettings.h"
#include "plugin/ExchangePacking.h"

namespace {

// A request of the usual size: a PEM X25519 public key, a 64-character ticket.
Json::Value SampleRequest() {
    Json::Value request;
    request["device_id"] = "5f0c3a9e1b7d4c2a8e6f0b1d3c5a7e9f";
    request["host_name"] = "workstation-0147";
    request["mac"] = "02:42:ac:11:00:02,3c:52:82:6a:1f:e4";
    request["pubkey"] =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAq1h8z6Kc0w2V3y5Jm7Rt9Pb4Lx2Nf8Gd1Sa6Wc0Ek3o=\n"
        "-----END PUBLIC KEY-----\n";
    request["pubkey_md5"] = "9b1c6f2e0d4a7b3c5e8f1a2d4c6b8e0f";
    request["ticket"] = "T-8f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e";
    request["uid"] = "u-102938";
    return request;
}

void BM_PackRequest(benchmark::State& state) {
    const Json::Value request = SampleRequest();
    for (auto _ : state) {
        Json::StyledWriter writer;
        std::string packed = PackExchangeRequest(writer.write(request));
        benchmark::DoNotOptimize(packed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackRequest)->Unit(benchmark::kMicrosecond);

// The anchor: the same library calls with a writer, a deflate stream and a cipher context that
// live across requests.
void BM_PackRequestReusedContexts(benchmark::State& state) {
    const Json::Value request = SampleRequest();
    // The key and vector PackExchangeRequest uses: a KZ_FIELD_KEY of 24 or 32 bytes selects the
    // same AES for both.
    const std::string& key = DefaultFieldKey();
    const std::string& iv = FieldIv();
    Json::StyledWriter writer;
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The field key has 16, 24 or 32 bytes.
    const std::string cipherName = "AES-" + std::to_string(key.size() * 8) + "-CBC";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName.c_str(), nullptr);
    std::string compressed(4096, '\0');
    std::string cipherText(4096 + 16, '\0');
    std::string encoded(2 * 4096, '\0');
    for (auto _ : state) {
        const std::string text = writer.write(request);
        deflateReset(&stream);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        stream.avail_out = static_cast<uInt>(compressed.size());
        deflate(&stream, Z_FINISH);
        const int compressedSize = static_cast<int>(stream.total_out);
        EVP_EncryptInit_ex2(context, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
        int n = 0;
        int last = 0;
        auto* out = reinterpret_cast<unsigned char*>(cipherText.data());
        EVP_EncryptUpdate(context, out, &n,
                          reinterpret_cast<const unsigned char*>(compressed.data()),
                          compressedSize);
        EVP_EncryptFinal_ex(context, out + n, &last);
        const int length =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), out, n + last);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(encoded.data());
    }
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(context);
    deflateEnd(&stream);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackRequestReusedContexts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
