// The controller's check of the management server's answer to a key exchange: hostile bytes, or
// an answer the input describes. A described answer gives a server key exactly when it is an
// object whose "ret" is an integer equal to 0 (not a string, a real number or a boolean), whose
// "data" is an object and whose "data.server_key" is a string; the key is that string. Any
// other answer leaves the key as it was.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "JsonText.h"
#include "plugin/ExchangeResponse.h"

namespace {

using kzfuzz::FuzzInput;

constexpr int kValueDepth = 2;
constexpr const char* kUnset = "\x01 not set";

Json::Value Ret(FuzzInput& input) {
    switch (input.Byte() % 8) {
        case 0:
            return kzfuzz::AnyValue(input, kValueDepth);
        case 1:
            return Json::Value("0");
        case 2:
            return Json::Value(0.0);
        case 3:
            return kzfuzz::Integer(static_cast<std::int64_t>(input.Word() % 3) - 1);
        default:
            return kzfuzz::Integer(std::int64_t{0});
    }
}

Json::Value Data(FuzzInput& input) {
    const std::uint8_t choice = input.Byte() % 8;
    if (choice == 0)
        return kzfuzz::AnyValue(input, kValueDepth);
    if (choice == 1)
        return Json::Value();
    Json::Value data(Json::objectValue);
    kzfuzz::AddAnyMembers(input, data, 2, kValueDepth);
    switch (input.Byte() % 4) {
        case 0:
            data.removeMember("server_key");
            break;
        case 1:
            data["server_key"] = kzfuzz::AnyNonString(input, kValueDepth);
            break;
        default:
            data["server_key"] = kzfuzz::AnyString(input, 40);
    }
    return data;
}

Json::Value DescribedAnswer(FuzzInput& input) {
    Json::Value answer = kzfuzz::AnyRoot(input, kValueDepth);
    if (!answer.isObject())
        return answer;
    if (input.Byte() % 8 != 0)
        answer["ret"] = Ret(input);
    if (input.Byte() % 8 != 0)
        answer["data"] = Data(input);
    return answer;
}

// The server key the answer carries, or nothing.
const Json::Value* ExpectedKey(const Json::Value& answer) {
    const Json::Value* ret = kzfuzz::FindMember(answer, "ret");
    if (ret == nullptr || ret->type() != Json::intValue || ret->asInt64() != 0)
        return nullptr;
    const Json::Value* data = kzfuzz::FindMember(answer, "data");
    if (data == nullptr)
        return nullptr;
    const Json::Value* key = kzfuzz::FindMember(*data, "server_key");
    return key != nullptr && key->isString() ? key : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    std::string serverKey = kUnset;
    if (input.Flag()) {
        if (!ReadExchangeResponse(std::string(input.Bytes(size)), serverKey))
            KZ_FUZZ_CHECK(serverKey == kUnset);
        return 0;
    }
    const Json::Value answer = DescribedAnswer(input);
    const std::string text = kzfuzz::WriteJsonText(input, answer);
    kzfuzz::NoteCase("answer " + text);
    const Json::Value* expected = ExpectedKey(answer);
    KZ_FUZZ_CHECK(ReadExchangeResponse(text, serverKey) == (expected != nullptr));
    KZ_FUZZ_CHECK(serverKey == (expected != nullptr ? expected->asString() : kUnset));
    return 0;
}
