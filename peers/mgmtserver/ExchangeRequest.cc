/*
 * Undoes the client's packing one layer at a time, each step taking the whole output of the one
 * before: Base64, decryption, inflation, JSON, then the checks of members and public key. The
 * first step that fails ends the work through Refuse with its own ret, so a higher ret from here
 * means that the body got further. A refusal carries no request data, because Refuse starts from
 * an empty result.
 */
#include "ExchangeRequest.h"

#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "StrictJson.h"
#include "crypto/FieldEncrypt.h"
#include "crypto/FieldSettings.h"

namespace kzmgmt {
namespace {

// Strict decoding: whole groups of four, no line breaks, and '=' only at the very end. For example
// "TWE=" has padding 1; its values 19, 22 and 4 give 0x4D61 after the shift that fills the group,
// and the two top bytes are "Ma". Empty text decodes to an empty string.
std::optional<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // One '=' in the third place means that the fourth is not '=', as in "TW=x".
        if (padding == 1 && text[i + 2] == '=')
            return std::nullopt;
        unsigned group = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const int v = value(text[i + k]);
            if (v < 0)
                return std::nullopt;
            group = group << 6 | static_cast<unsigned>(v);
        }
        group <<= 6 * padding;
        bytes += static_cast<char>(group >> 16);
        if (padding < 2)
            bytes += static_cast<char>(group >> 8 & 0xFF);
        if (padding < 1)
            bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

// A whole zlib stream that inflates to at most kMaxRequestTextBytes.
std::optional<std::string> Inflate(const std::string& compressed) {
    // Window bits of 15 expect a zlib header, not gzip or raw deflate.
    z_stream stream{};
    if (inflateInit2(&stream, 15) != Z_OK)
        return std::nullopt;
    // The output buffer has a fixed size, so a small body cannot expand without limit: a longer
    // text fills the buffer before the stream ends and is refused. Bytes left over after the
    // stream's end are refused too.
    std::string text(kMaxRequestTextBytes, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(text.data());
    stream.avail_out = static_cast<uInt>(text.size());
    const int status = inflate(&stream, Z_FINISH);
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    text.resize(stream.total_out);
    inflateEnd(&stream);
    if (!whole)
        return std::nullopt;
    return text;
}

std::vector<std::string> MembersInTextOrder(const Json::Value& root) {
    std::vector<std::string> names = root.getMemberNames();
    // getMemberNames sorts by name, so the order is restored from the offsets that the parser
    // recorded for each value.
    std::sort(names.begin(), names.end(), [&root](const std::string& a, const std::string& b) {
        return root[a].getOffsetStart() < root[b].getOffsetStart();
    });
    return names;
}

UnpackedRequest Refuse(int ret, std::string reason) {
    UnpackedRequest result;
    result.ret = ret;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

UnpackedRequest UnpackExchangeRequest(std::string_view body) {
    std::optional<std::string> cipherText = DecodeBase64(body);
    if (!cipherText)
        return Refuse(kRetNotBase64, "body is not Base64");
    std::optional<std::string> compressed = DecryptField(*cipherText, DefaultFieldKey());
    if (!compressed)
        return Refuse(kRetNotDecryptable, "body does not decrypt under the field key");
    std::optional<std::string> text = Inflate(*compressed);
    if (!text)
        return Refuse(kRetNotZlib, "body is not one zlib stream of at most 65536 bytes");

    Json::Value root;
    if (!kzpeer::ParseJsonObject(*text, root))
        return Refuse(kRetNotJsonObject, "request text is not a JSON object");

    UnpackedRequest result;
    ExchangeRequest& request = result.request;
    struct Member {
        const char* name;
        std::string* value;
        bool mayBeEmpty;
    };
    // Each row points at the field to fill in result. A member that may be empty must still be
    // present; a member not listed here is not refused and shows up in memberOrder.
    const Member members[] = {
        {"device_id", &request.deviceId, false},
        {"host_name", &request.hostName, true},
        {"mac", &request.mac, true},
        {"pubkey", &request.pubkey, false},
        {"pubkey_md5", &request.pubkeyMd5, false},
        {"ticket", &request.ticket, false},
        {"uid", &request.uid, false},
    };
    for (const Member& member : members) {
        const Json::Value* value = root.find(member.name, member.name + std::strlen(member.name));
        if (value == nullptr || !value->isString())
            return Refuse(kRetBadMember,
                          std::string("member ") + member.name + " is missing or not a string");
        *member.value = value->asString();
        if (member.value->empty() && !member.mayBeEmpty)
            return Refuse(kRetBadMember, std::string("member ") + member.name + " is empty");
    }
    if (!knockcore::IsX25519PublicKeyPem(request.pubkey))
        return Refuse(kRetBadPublicKey, "pubkey is not an X25519 public key in PEM");
    // Compared as text, so the digest must use the same letter case as Md5Hex.
    if (knockcore::Md5Hex(request.pubkey) != request.pubkeyMd5)
        return Refuse(kRetBadPublicKey, "pubkey_md5 is not the MD5 of pubkey");
    request.memberOrder = MembersInTextOrder(root);
    return result;
}

}  // namespace kzmgmt
