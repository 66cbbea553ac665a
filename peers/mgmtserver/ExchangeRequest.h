// The key-exchange request as the client packs it, taken apart: Base64, then AES-CBC under the
// request encryptor's settings (KZ_FIELD_KEY, KZ_FIELD_IV), then zlib, then a JSON object whose
// members are all strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kzmgmt {

// The "ret" of the answer: 0 for an accepted request, otherwise why it was refused.
enum ExchangeRet : int {
    kRetOk = 0,
    kRetNotBase64 = 1,
    kRetNotDecryptable = 2,
    kRetNotZlib = 3,
    kRetNotJsonObject = 4,
    kRetBadMember = 5,
    kRetBadPublicKey = 6,
    kRetTicketRefused = 7,
    kRetNotRecorded = 8,
};

struct ExchangeRequest {
    std::string deviceId;
    std::string hostName;
    std::string mac;
    std::string pubkey;
    std::string pubkeyMd5;
    std::string ticket;
    std::string uid;
    // Every member's name in the order of the request text.
    std::vector<std::string> memberOrder;
};

struct UnpackedRequest {
    int ret = kRetOk;
    // Why it was refused; never holds the ticket or a key.
    std::string reason;
    ExchangeRequest request;
};

// Checks that the seven members are strings, that device_id, pubkey, ticket and uid are not
// empty, that pubkey is an X25519 public key in PEM and pubkey_md5 the MD5 of its text.
UnpackedRequest UnpackExchangeRequest(std::string_view body);

}  // namespace kzmgmt
