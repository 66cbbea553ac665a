// Knocks: packets the gateway verifies per second on one core, beside bare HMAC-SHA256 over the
// same 64 signed bytes with the same key (the anchor: what verification cannot go below); and
// what one knock costs the SDK (sealing with a fresh nonce, sending a UDP datagram on loopback),
// beside deriving the knock key once per pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "KeyMaterial.h"
#include "KnockPacket.h"
#include "KnockVerifier.h"
#include "platform/clock.h"
#include "platform/inet_socket.h"

namespace {

constexpr std::size_t kClients = 64;
constexpr std::size_t kPackets = 4096;

struct Fixture {
    std::vector<kzgateway::KnownClient> clients;
    std::vector<kzknock::Packet> packets;
    std::int64_t now = platform::UnixTimeNow();

    Fixture() {
        for (std::size_t c = 0; c < kClients; ++c) {
            kzgateway::KnownClient client;
            client.publicKeyMd5 = knockcore::Md5Hex(std::to_string(c));
            for (std::size_t i = 0; i < client.key.size(); ++i)
                client.key[i] = static_cast<std::uint8_t>(c * 31 + i);
            clients.push_back(client);
        }
        for (std::size_t p = 0; p < kPackets; ++p) {
            const kzgateway::KnownClient& client = clients[p % kClients];
            kzknock::KnockFields fields;
            fields.clientId = *kzknock::ClientIdFromHex(client.publicKeyMd5);
            fields.timestamp = now;
            kzknock::RandomNonce(fields.nonce);
            fields.addresses = {{127, 0, 0, 1}, {192, 0, 2, 7}};
            packets.push_back(kzknock::SealKnock(fields, client.key));
        }
    }
};

const Fixture& Shared() {
    static const Fixture fixture;
    return fixture;
}

// The gateway's whole check: form, client lookup, tag, time, nonce. Past the first pass over
// the packets every one is a replay, refused after its tag was checked.
void BM_GatewayVerify(benchmark::State& state) {
    const Fixture& fixture = Shared();
    kzgateway::KnockVerifier verifier(30, 1024);
    verifier.SetClients(fixture.clients);
    std::size_t next = 0;
    for (auto _ : state) {
        kzgateway::Decision decision = verifier.Check(fixture.packets[next], fixture.now);
        benchmark::DoNotOptimize(decision.verdict);
        next = (next + 1) % kPackets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GatewayVerify);

// Anchor: HMAC-SHA256 over the same signed bytes under the same keys.
void BM_BareHmacSha256(benchmark::State& state) {
    const Fixture& fixture = Shared();
    std::size_t next = 0;
    std::uint8_t tag[32];
    unsigned int size = 0;
    for (auto _ : state) {
        const kzgateway::KnownClient& client = fixture.clients[next % kClients];
        HMAC(EVP_sha256(), client.key.data(), static_cast<int>(client.key.size()),
             fixture.packets[next].data(), kzknock::kSignedSize, tag, &size);
        benchmark::DoNotOptimize(tag);
        next = (next + 1) % kPackets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareHmacSha256);

// The SDK's cost per knock: a fresh nonce, the packet sealed and sent as a UDP datagram to a
// socket on loopback.
void BM_SdkKnockOverUdp(benchmark::State& state) {
    platform::InetSocket receiver = platform::InetSocket::BindUdp("127.0.0.1", 0);
    const std::uint16_t port = receiver.LocalPort();
    const Fixture& fixture = Shared();
    kzknock::KnockFields fields;
    fields.clientId = *kzknock::ClientIdFromHex(fixture.clients[0].publicKeyMd5);
    fields.addresses = {{127, 0, 0, 1}};
    benchmark::IterationCount sent = 0;
    for (auto _ : state) {
        fields.timestamp = platform::UnixTimeNow();
        kzknock::RandomNonce(fields.nonce);
        const kzknock::Packet packet = kzknock::SealKnock(fields, fixture.clients[0].key);
        sent += platform::SendUdpDatagram("127.0.0.1", port, packet) ? 1 : 0;
    }
    if (sent != state.iterations())
        state.SkipWithError("a datagram was not sent");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SdkKnockOverUdp);

// Once per pair in the SDK (and per client when the gateway reads clients.db): X25519, HKDF.
void BM_KnockKeyDerivation(benchmark::State& state) {
    const knockcore::KeyPairText client = *knockcore::GenerateKeyPair();
    const knockcore::KeyPairText server = *knockcore::GenerateKeyPair();
    const kzknock::ClientId id = *kzknock::ClientIdFromHex(client.publicKeyMd5);
    for (auto _ : state)
        benchmark::DoNotOptimize(kzknock::DeriveKnockKey(client.privateKey, server.publicKey, id));
}
BENCHMARK(BM_KnockKeyDerivation);

}  // namespace

BENCHMARK_MAIN();
