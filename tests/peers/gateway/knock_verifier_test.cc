// The gateway's decisions on knocks, and the bounds on what it keeps.
#include "KnockVerifier.h"

#include <gtest/gtest.h>

#include <limits>

#include "AllowList.h"
#include "KeyMaterial.h"

namespace {

using kzgateway::Verdict;

// A fixed time handed to each check, so the window's edges can be tested to the second without
// waiting.
constexpr std::int64_t kNow = 1800000000;

// A client that the management server recorded, and the server's key.
class VerifierTest : public testing::Test {
  protected:
    VerifierTest() {
        verifier_.SetClients(kzgateway::KnownClientsOf(
            {{"dev-1", "u-1", client_.publicKey, client_.publicKeyMd5, kNow}}, server_.privateKey));
    }

    // The id is client_'s whoever signs. Signing with stranger_ thus gives a known id with a tag
    // made from the wrong key, which is a different refusal from an unknown client.
    kzknock::Packet Knock(std::int64_t time, std::uint8_t nonceByte,
                          const knockcore::KeyPairText& signer) const {
        kzknock::KnockFields fields;
        fields.clientId = *kzknock::ClientIdFromHex(client_.publicKeyMd5);
        fields.timestamp = time;
        // One byte fills the whole nonce, so the same byte, time and signer stand for the same
        // knock sent again.
        fields.nonce.fill(nonceByte);
        fields.addresses = {{127, 0, 0, 1}};
        return kzknock::SealKnock(
            fields,
            *kzknock::DeriveKnockKey(signer.privateKey, server_.publicKey, fields.clientId));
    }
    kzknock::Packet Knock(std::int64_t time, std::uint8_t nonceByte) const {
        return Knock(time, nonceByte, client_);
    }

    knockcore::KeyPairText server_ = *knockcore::GenerateKeyPair();
    knockcore::KeyPairText client_ = *knockcore::GenerateKeyPair();
    knockcore::KeyPairText stranger_ = *knockcore::GenerateKeyPair();
    // A window of 30 seconds either way and room for four nonces; the expected values below follow
    // from both numbers.
    kzgateway::KnockVerifier verifier_{30, 4};
};

TEST_F(VerifierTest, AcceptsAFreshKnockOnceAndRefusesWhatIsWrongWithTheRest) {
    kzgateway::Decision accepted = verifier_.Check(Knock(kNow - 3, 1), kNow);
    ASSERT_EQ(accepted.verdict, Verdict::kAccepted) << accepted.reason;
    ASSERT_NE(accepted.client, nullptr);
    EXPECT_EQ(accepted.client->deviceId, "dev-1");
    EXPECT_EQ(kzknock::ClientIdHex(accepted.fields.clientId), client_.publicKeyMd5);

    kzknock::Packet unknown = Knock(kNow, 2);
    // Changed after sealing, so the packet names a client that is not recorded. The expected
    // verdict shows that the client is looked up before a bad tag is reported.
    unknown[8] ^= 0xFF;
    const kzknock::Packet shortPacket{};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        Verdict verdict;
        const char* reason;
    };
    auto bytes = [](const kzknock::Packet& p) {
        return std::vector<std::uint8_t>(p.begin(), p.end());
    };
    // Apart from the replay, the full-size knocks use nonces not seen before, so no refusal can be
    // a replay by accident. The two extreme times guard the window arithmetic: kNow minus the
    // smallest value, or the largest value plus 30, would overflow.
    const Case cases[] = {
        {"replayed", bytes(Knock(kNow - 3, 1)), Verdict::kReplayed, "nonce seen before"},
        {"another pair", bytes(Knock(kNow, 3, stranger_)), Verdict::kBadTag, "tag does not verify"},
        {"unknown client", bytes(unknown), Verdict::kUnknownClient, "unknown client"},
        {"too old", bytes(Knock(kNow - 31, 4)), Verdict::kOutOfWindow,
         "time older than 30 s from now"},
        {"too new", bytes(Knock(kNow + 31, 5)), Verdict::kOutOfWindow,
         "time newer than 30 s from now"},
        {"oldest time", bytes(Knock(std::numeric_limits<std::int64_t>::min(), 6)),
         Verdict::kOutOfWindow, "time older than 30 s from now"},
        {"newest time", bytes(Knock(std::numeric_limits<std::int64_t>::max(), 7)),
         Verdict::kOutOfWindow, "time newer than 30 s from now"},
        {"short", std::vector<std::uint8_t>(shortPacket.begin(), shortPacket.begin() + 10),
         Verdict::kMalformed, "not a knock: size 10 is not 96"},
    };
    for (const Case& c : cases) {
        kzgateway::Decision decision = verifier_.Check(c.packet, kNow);
        EXPECT_EQ(decision.verdict, c.verdict) << c.name;
        EXPECT_EQ(decision.reason, c.reason) << c.name;
    }
    // Both ends belong to the window: exactly 30 seconds off is accepted, while 31 was refused
    // above.
    EXPECT_EQ(verifier_.Check(Knock(kNow + 30, 8), kNow).verdict, Verdict::kAccepted);
    EXPECT_EQ(verifier_.Check(Knock(kNow - 30, 9), kNow).verdict, Verdict::kAccepted);
}

TEST_F(VerifierTest, RemembersABoundedNumberOfNoncesWithoutLettingAForgottenOneBack) {
    // The times rise from kNow - 20 to kNow - 11. With room for four, nonces 6 to 9 remain and the
    // older six are forgotten.
    for (std::uint8_t i = 0; i < 10; ++i)
        ASSERT_EQ(verifier_.Check(Knock(kNow - 20 + i, i), kNow).verdict, Verdict::kAccepted);
    EXPECT_EQ(verifier_.RememberedNonces(), 4u);
    // Nonce 0 is no longer stored, so only its time can refuse it: kNow - 20 is not newer than
    // what was forgotten. Without that rule, filling the memory would let old knocks in again.
    const kzgateway::Decision forgotten = verifier_.Check(Knock(kNow - 20, 0), kNow);
    EXPECT_EQ(forgotten.verdict, Verdict::kReplayed);
    EXPECT_EQ(forgotten.reason, "older than nonces already forgotten");
    EXPECT_EQ(verifier_.Check(Knock(kNow - 11, 9), kNow).reason, "nonce seen before");
    // Nonces whose time has left the window are dropped.
    EXPECT_EQ(verifier_.Check(Knock(kNow + 30, 20), kNow + 60).verdict, Verdict::kAccepted);
    // At kNow + 60 the window begins at kNow + 30. The new knock is just inside it, and the four
    // remembered ones, the newest from kNow - 11, have left.
    EXPECT_EQ(verifier_.RememberedNonces(), 1u);
}

TEST_F(VerifierTest, ReloadedClientsKeepTheirNoncesAndAReplacedPairIsRefused) {
    ASSERT_EQ(verifier_.Check(Knock(kNow, 1), kNow).verdict, Verdict::kAccepted);
    verifier_.SetClients(kzgateway::KnownClientsOf(
        {{"dev-1", "u-1", client_.publicKey, client_.publicKeyMd5, kNow}}, server_.privateKey));
    // Loading the same client again must not empty the nonce memory, or each reload would let
    // recent knocks be replayed.
    EXPECT_EQ(verifier_.Check(Knock(kNow, 1), kNow).verdict, Verdict::kReplayed);

    const knockcore::KeyPairText next = *knockcore::GenerateKeyPair();
    verifier_.SetClients(kzgateway::KnownClientsOf(
        {{"dev-1", "u-1", next.publicKey, next.publicKeyMd5, kNow},
         {"dev-2", "u-2", "not a key", "0123456789abcdef0123456789abcdef", kNow}},
        server_.privateKey));
    // Two records go in but one counts: the record whose key cannot be read is left out without
    // spoiling the other.
    EXPECT_EQ(verifier_.ClientCount(), 1u);
    // The old pair still signs correctly, but its id went away with the replaced key.
    EXPECT_EQ(verifier_.Check(Knock(kNow, 2), kNow).verdict, Verdict::kUnknownClient);
}

TEST(AllowList, LetsAnAddressInUntilItsTimeRunsOutAndStaysBounded) {
    using Clock = kzgateway::AllowList::Clock;
    kzgateway::AllowList list(3);
    const Clock::time_point start = Clock::now();
    list.Open("127.0.0.1", std::chrono::seconds(10), start);
    EXPECT_TRUE(list.Allows("127.0.0.1", start + std::chrono::seconds(9)));
    // The end is exclusive: open at 9 seconds, closed at exactly 10.
    EXPECT_FALSE(list.Allows("127.0.0.1", start + std::chrono::seconds(10)));
    EXPECT_FALSE(list.Allows("127.0.0.2", start));
    for (int i = 2; i < 10; ++i)
        list.Open("127.0.0." + std::to_string(i), std::chrono::seconds(10 + i), start);
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_TRUE(list.Allows("127.0.0.9", start));
    EXPECT_FALSE(list.Allows("127.0.0.2", start)) << "the one that ran out first made room";
}

}  // namespace
