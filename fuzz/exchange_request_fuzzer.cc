// The management server's unpacking of a key-exchange request (Base64, AES-CBC, zlib, JSON
// members) over bodies that stop being what the client sends at a layer the input chooses:
// hostile bytes, Base64 of them, their cipher text, their packed text, or a request the input
// describes, packed as the client packs it and maybe changed at one layer. A body that gets
// through a layer is never refused for that layer. A described request, unchanged, gets exactly
// the ret its members call for, and when accepted gives back their values and their order. An
// accepted request has its four required members, and pubkey_md5 is the MD5 of pubkey.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExchangeRequest.h"
#include "FuzzInput.h"
#include "JsonText.h"
#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "crypto/FieldEncrypt.h"
#include "plugin/ExchangePacking.h"

namespace {

using kzfuzz::FuzzInput;
using namespace kzmgmt;

constexpr int kValueDepth = 2;

constexpr const char* kX25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEA6u/FMZVJEQmMwRQE/MeNEs6REjzCplLRIwhxI19RNAE=\n"
    "-----END PUBLIC KEY-----\n";
// Keys that are no X25519 public key in PEM: one of another kind, and one under another label.
constexpr const char* kOtherPems[] = {
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAIUOVy4t780V3t43ItC8YK8tM+q9PNFLTVSI2n2Klv5M=\n"
    "-----END PUBLIC KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MCowBQYDK2VuAyEA6u/FMZVJEQmMwRQE/MeNEs6REjzCplLRIwhxI19RNAE=\n"
    "-----END PRIVATE KEY-----\n",
};

struct Member {
    const char* name;
    std::string ExchangeRequest::*value;
    bool mayBeEmpty;
};
const Member kMembers[] = {
    {"device_id", &ExchangeRequest::deviceId, false},
    {"host_name", &ExchangeRequest::hostName, true},
    {"mac", &ExchangeRequest::mac, true},
    {"pubkey", &ExchangeRequest::pubkey, false},
    {"pubkey_md5", &ExchangeRequest::pubkeyMd5, false},
    {"ticket", &ExchangeRequest::ticket, false},
    {"uid", &ExchangeRequest::uid, false},
};

// The layers of the packing, from the outside in; a body that got through one is not refused
// for it.
enum Layer { kNone, kBase64, kCipher, kZlib };

Json::Value PublicKey(FuzzInput& input) {
    const std::uint8_t choice = input.Byte() % 8;
    if (choice < 2)
        return Json::Value(kOtherPems[choice]);
    if (choice == 2)
        return Json::Value(kzfuzz::AnyString(input, 16));
    return Json::Value(kX25519Pem);
}

Json::Value Md5Of(FuzzInput& input, const Json::Value& pubkey) {
    const std::uint8_t choice = input.Byte() % 8;
    if (choice == 0 || !pubkey.isString())
        return Json::Value(kzfuzz::AnyString(input, 32));
    std::string md5 = knockcore::Md5Hex(pubkey.asString());
    if (choice == 1) {
        for (char& c : md5)
            c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return Json::Value(md5);
}

Json::Value DescribedRequest(FuzzInput& input) {
    Json::Value request = kzfuzz::AnyRoot(input, kValueDepth);
    if (!request.isObject())
        return request;
    for (const Member& member : kMembers) {
        const std::string name = member.name;
        if (kzfuzz::OmitOrMistype(input, request, name, kValueDepth))
            continue;
        if (name == "pubkey")
            request[name] = PublicKey(input);
        else if (name == "pubkey_md5")
            request[name] = Md5Of(input, request.get("pubkey", Json::Value()));
        else
            request[name] = kzfuzz::AnyString(input, 16);
    }
    return request;
}

// The ret the request calls for.
int ExpectedRet(const Json::Value& request, std::size_t textBytes) {
    if (textBytes > kMaxRequestTextBytes)
        return kRetNotZlib;
    if (!request.isObject())
        return kRetNotJsonObject;
    for (const Member& member : kMembers) {
        const Json::Value* value = kzfuzz::FindMember(request, member.name);
        if (value == nullptr || !value->isString() ||
            (value->asString().empty() && !member.mayBeEmpty)) {
            return kRetBadMember;
        }
    }
    const std::string pubkey = request["pubkey"].asString();
    if (pubkey != kX25519Pem || request["pubkey_md5"].asString() != knockcore::Md5Hex(pubkey))
        return kRetBadPublicKey;
    return kRetOk;
}

// Changes one byte of the text, when there is one.
void Change(FuzzInput& input, std::string& text) {
    const std::uint16_t position = input.Half();
    const std::uint8_t flip = input.Byte() | 1;
    if (!text.empty())
        text[position % text.size()] = static_cast<char>(text[position % text.size()] ^ flip);
}

std::string Base64(const std::string& bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}

// A described request's body: packed as the client packs it, maybe changed at one layer (the
// compressed bytes, the cipher text or the Base64 text), and the layers it got through.
struct PackedBody {
    std::string body;
    Layer through = kCipher;
    bool changed = false;
};

PackedBody Packed(FuzzInput& input, const std::string& text) {
    const std::uint8_t change = input.Byte();
    PackedBody packed;
    if (change < 0xC0) {
        packed.body = PackExchangeRequest(text);
        return packed;
    }
    packed.changed = true;
    packed.through = static_cast<Layer>(kCipher - change % 3);
    std::string compressed = CompressExchangeText(text);
    if (change % 3 == 0)
        Change(input, compressed);
    std::string cipherText = EncryptField(compressed, "");
    if (change % 3 == 1)
        Change(input, cipherText);
    packed.body = Base64(cipherText);
    if (change % 3 == 2)
        Change(input, packed.body);
    return packed;
}

// What holds for every body that got through the layers up to layer.
void CheckAnyBody(const UnpackedRequest& unpacked, Layer layer) {
    KZ_FUZZ_CHECK(layer < kBase64 || unpacked.ret != kRetNotBase64);
    KZ_FUZZ_CHECK(layer < kCipher || unpacked.ret != kRetNotDecryptable);
    KZ_FUZZ_CHECK(layer < kZlib || unpacked.ret != kRetNotZlib);
    KZ_FUZZ_CHECK(unpacked.ret == kRetOk ? unpacked.reason.empty() : !unpacked.reason.empty());
    if (unpacked.ret != kRetOk)
        return;
    const ExchangeRequest& request = unpacked.request;
    for (const Member& member : kMembers)
        KZ_FUZZ_CHECK(member.mayBeEmpty || !(request.*member.value).empty());
    KZ_FUZZ_CHECK(request.pubkeyMd5 == knockcore::Md5Hex(request.pubkey));
    KZ_FUZZ_CHECK(request.memberOrder.size() >= std::size(kMembers));
}

// An accepted request gives back the values of its members and their order in the text.
void CheckAccepted(const ExchangeRequest& unpacked, const Json::Value& request,
                   const std::vector<std::string>& order) {
    for (const Member& member : kMembers)
        KZ_FUZZ_CHECK(unpacked.*member.value == request[member.name].asString());
    KZ_FUZZ_CHECK(unpacked.memberOrder == order);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    const std::uint8_t layer = input.Byte() % 8;
    if (layer < 4) {
        const std::string bytes(input.Bytes(size));
        std::string body;
        Layer through = static_cast<Layer>(layer);
        switch (layer) {
            case kNone:
                body = bytes;
                break;
            case kBase64:
                body = Base64(bytes);
                break;
            case kCipher:
                body = Base64(EncryptField(bytes, ""));
                break;
            default:
                body = PackExchangeRequest(bytes);
                if (bytes.size() > kMaxRequestTextBytes)
                    through = kCipher;
        }
        CheckAnyBody(UnpackExchangeRequest(body), through);
        return 0;
    }
    const Json::Value request = DescribedRequest(input);
    std::vector<std::string> order;
    std::string text = kzfuzz::WriteJsonText(input, request, &order);
    // Blanks after the text up to the bound of the inflated text, or one byte past it.
    if (input.Byte() >= 0xF0 && text.size() < kMaxRequestTextBytes)
        text.resize(kMaxRequestTextBytes + input.Byte() % 2, ' ');
    kzfuzz::NoteCase("request " + text.substr(0, 400));
    const PackedBody packed = Packed(input, text);
    const UnpackedRequest unpacked = UnpackExchangeRequest(packed.body);
    CheckAnyBody(unpacked, packed.through);
    if (packed.changed)
        return 0;
    KZ_FUZZ_CHECK(unpacked.ret == ExpectedRet(request, text.size()));
    if (unpacked.ret == kRetOk)
        CheckAccepted(unpacked.request, request, order);
    return 0;
}
