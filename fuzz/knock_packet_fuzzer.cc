// The gateway's checks of received knocks over packets the input chooses: hostile bytes, knocks
// sealed under the known client's key from fields the input gives (maybe with one byte changed
// afterwards), and packets sent again. Nothing crashes; an accepted packet has the knock's form,
// verifies under the client's key, lies inside the window and has a time and nonce never
// accepted together before; an unchanged knock of the known client inside the window with a
// fresh time and nonce is accepted (unless its time is at or before nonces the bound made the
// gateway forget); the nonces kept stay within their bound.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "KnockVerifier.h"

namespace {

using kzfuzz::FuzzInput;

constexpr std::int64_t kNow = 1800000000;
constexpr std::int64_t kWindow = 30;
constexpr std::size_t kMaxNonces = 4;
constexpr std::uint32_t kMaxPackets = 16;
constexpr std::uint32_t kMaxRawBytes = 200;

kzknock::KnockKey KnownKey() {
    kzknock::KnockKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

kzknock::ClientId KnownId() {
    return *kzknock::ClientIdFromHex("00112233445566778899aabbccddeeff");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    kzgateway::KnockVerifier verifier(kWindow, kMaxNonces);
    verifier.SetClients({{"dev-1", "u-1", "00112233445566778899aabbccddeeff", KnownKey()}});
    std::vector<std::vector<std::uint8_t>> sent;
    // (time, nonce) of every accepted knock: a second knock with both is a replay, whatever
    // else it carries.
    std::set<std::pair<std::int64_t, kzknock::Nonce>> accepted;
    const std::uint32_t count = input.Below(kMaxPackets) + 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> packet;
        bool mustAccept = false;
        const std::uint32_t mode = input.Below(3);
        if (mode == 0 || (mode == 2 && sent.empty())) {
            kzfuzz::NoteCase("hostile bytes");
            const std::string_view bytes = input.Bytes(input.Below(kMaxRawBytes));
            packet.assign(bytes.begin(), bytes.end());
        } else if (mode == 1) {
            kzfuzz::NoteCase("sealed knock");
            kzknock::KnockFields fields;
            const bool known = input.Flag();
            fields.clientId = KnownId();
            if (!known)
                fields.clientId[input.Below(16)] ^= static_cast<std::uint8_t>(input.Byte() | 1);
            const std::int64_t offset =
                static_cast<std::int64_t>(input.Below(4 * kWindow + 1)) - 2 * kWindow;
            fields.timestamp =
                input.Flag() ? static_cast<std::int64_t>(input.Long()) : kNow + offset;
            for (std::uint8_t& byte : fields.nonce)
                byte = input.Byte();
            fields.accessPort = input.Half();
            for (std::uint32_t a = input.Below(kzknock::kMaxAddresses + 1); a > 0; --a)
                fields.addresses.push_back(
                    {input.Byte(), input.Byte(), input.Byte(), input.Byte()});
            const kzknock::Packet sealed = kzknock::SealKnock(fields, KnownKey());
            packet.assign(sealed.begin(), sealed.end());
            const bool changed = input.Flag();
            if (changed)
                packet[input.Below(kzknock::kPacketSize)] ^=
                    static_cast<std::uint8_t>(input.Byte() | 1);
            const bool inWindow =
                fields.timestamp >= kNow - kWindow && fields.timestamp <= kNow + kWindow;
            mustAccept = known && !changed && inWindow &&
                         accepted.count({fields.timestamp, fields.nonce}) == 0;
        } else {
            kzfuzz::NoteCase("packet sent again");
            packet = sent[input.Below(static_cast<std::uint32_t>(sent.size()))];
        }
        const kzgateway::Decision decision = verifier.Check(packet, kNow);
        if (decision.verdict == kzgateway::Verdict::kAccepted) {
            KZ_FUZZ_CHECK(packet.size() == kzknock::kPacketSize);
            KZ_FUZZ_CHECK(kzknock::VerifyKnockTag(packet, KnownKey()));
            KZ_FUZZ_CHECK(decision.fields.clientId == KnownId());
            KZ_FUZZ_CHECK(decision.fields.timestamp >= kNow - kWindow &&
                          decision.fields.timestamp <= kNow + kWindow);
            KZ_FUZZ_CHECK(
                accepted.insert({decision.fields.timestamp, decision.fields.nonce}).second);
            KZ_FUZZ_CHECK(decision.reason.empty());
        } else {
            KZ_FUZZ_CHECK(!decision.reason.empty());
            KZ_FUZZ_CHECK(!mustAccept || decision.reason == "older than nonces already forgotten");
        }
        KZ_FUZZ_CHECK(verifier.RememberedNonces() <= kMaxNonces);
        sent.push_back(std::move(packet));
    }
    return 0;
}
