#include "KnockPacket.h"

#include <gtest/gtest.h>

#include "KeyMaterial.h"

namespace {

using kzknock::KnockFields;
using kzknock::KnockKey;

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

KnockKey CountingKey() {
    KnockKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}

KnockFields SampleFields() {
    KnockFields fields;
    for (std::size_t i = 0; i < fields.clientId.size(); ++i)
        fields.clientId[i] = static_cast<std::uint8_t>(0x10 + i);
    fields.timestamp = 1700000000;
    fields.nonce.fill(0xAA);
    fields.accessPort = 8080;
    fields.addresses = {{127, 0, 0, 1}, {192, 0, 2, 7}};
    return fields;
}

// The bytes and the HMAC-SHA256 tag as an independent implementation computes them.
constexpr const char* kSampleHex =
    "4b5a4b4e01021f90101112131415161718191a1b1c1d1e1f000000006553f100aaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaa7f000001c00002070000000000000000ef9d4b7e4bf8acbd77ab13f31fbcf32ee89ebdab6494c2a19dd5c310"
    "e2ff5455";

TEST(KnockPacket, SealsTheFieldsByteForByte) {
    const kzknock::Packet packet = kzknock::SealKnock(SampleFields(), CountingKey());
    EXPECT_EQ(Hex(packet), kSampleHex);
    EXPECT_TRUE(kzknock::VerifyKnockTag(packet, CountingKey()));
}

TEST(KnockPacket, ParsesWhatItSeals) {
    const kzknock::Packet packet = kzknock::SealKnock(SampleFields(), CountingKey());
    std::string reason;
    std::optional<KnockFields> fields = kzknock::ParseKnock(packet, &reason);
    ASSERT_TRUE(fields) << reason;
    const KnockFields sample = SampleFields();
    EXPECT_EQ(fields->clientId, sample.clientId);
    EXPECT_EQ(fields->timestamp, sample.timestamp);
    EXPECT_EQ(fields->nonce, sample.nonce);
    EXPECT_EQ(fields->accessPort, sample.accessPort);
    EXPECT_EQ(fields->addresses, sample.addresses);
}

TEST(KnockPacket, RefusesPacketsOfTheWrongForm) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
        const char* reason;
    };
    const Case cases[] = {
        {"magic", 0, 'X', "not a knock"},
        {"version", 4, 2, "version 2 unknown"},
        {"address count", 5, 5, "address count 5 above 4"},
        {"unused address place", 60, 1, "unused address bytes are not zero"},
    };
    for (const Case& c : cases) {
        kzknock::Packet packet = kzknock::SealKnock(SampleFields(), CountingKey());
        packet[c.offset] = c.value;
        std::string reason;
        EXPECT_FALSE(kzknock::ParseKnock(packet, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
    const kzknock::Packet packet = kzknock::SealKnock(SampleFields(), CountingKey());
    std::string reason;
    EXPECT_FALSE(kzknock::ParseKnock(std::span(packet).first(95), &reason));
    EXPECT_EQ(reason, "size 95 is not 96");
}

TEST(KnockPacket, TagFailsForAnyChangedByteOrAnotherKey) {
    const kzknock::Packet packet = kzknock::SealKnock(SampleFields(), CountingKey());
    for (std::size_t i = 0; i < packet.size(); ++i) {
        kzknock::Packet changed = packet;
        changed[i] ^= 0x01;
        EXPECT_FALSE(kzknock::VerifyKnockTag(changed, CountingKey())) << "byte " << i;
    }
    KnockKey other = CountingKey();
    other[0] ^= 0x80;
    EXPECT_FALSE(kzknock::VerifyKnockTag(packet, other));
}

TEST(KnockPacket, BothEndsDeriveTheSameKeyAndOtherPairsDoNot) {
    std::optional<knockcore::KeyPairText> client = knockcore::GenerateKeyPair();
    std::optional<knockcore::KeyPairText> server = knockcore::GenerateKeyPair();
    std::optional<knockcore::KeyPairText> stranger = knockcore::GenerateKeyPair();
    ASSERT_TRUE(client && server && stranger);
    std::optional<kzknock::ClientId> id = kzknock::ClientIdFromHex(client->publicKeyMd5);
    ASSERT_TRUE(id);
    EXPECT_EQ(kzknock::ClientIdHex(*id), client->publicKeyMd5);

    std::optional<KnockKey> atClient =
        kzknock::DeriveKnockKey(client->privateKey, server->publicKey, *id);
    std::optional<KnockKey> atGateway =
        kzknock::DeriveKnockKey(server->privateKey, client->publicKey, *id);
    std::optional<KnockKey> fromStranger =
        kzknock::DeriveKnockKey(stranger->privateKey, server->publicKey, *id);
    ASSERT_TRUE(atClient && atGateway && fromStranger);
    EXPECT_EQ(*atClient, *atGateway);
    EXPECT_NE(*fromStranger, *atGateway);
    EXPECT_FALSE(kzknock::DeriveKnockKey(client->publicKey, server->publicKey, *id));
    EXPECT_FALSE(kzknock::DeriveKnockKey(client->privateKey, "not a key", *id));
    EXPECT_FALSE(kzknock::ClientIdFromHex("0123"));
    EXPECT_FALSE(kzknock::ClientIdFromHex(std::string(32, 'G')));
}

}  // namespace

namespace {

TEST(KnockPacket, ReadsDottedIpv4TextOnly) {
    struct Case {
        const char* text;
        std::optional<kzknock::Ipv4> address;
    };
    const Case cases[] = {
        {"127.0.0.1", kzknock::Ipv4{127, 0, 0, 1}},
        {"192.0.2.255", kzknock::Ipv4{192, 0, 2, 255}},
        {"0.0.0.0", kzknock::Ipv4{0, 0, 0, 0}},
        {"10.100.0.1", kzknock::Ipv4{10, 100, 0, 1}},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
        {"1234.1.1.1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kzknock::ParseIpv4(c.text), c.address) << c.text;
        if (c.address) {
            EXPECT_EQ(kzknock::Ipv4Text(*c.address), c.text);
        }
    }
}

}  // namespace
