// The controller's reading of an SPA policy (a set's details text): hostile bytes, or a document
// the input describes. A described document is accepted exactly when it is an object whose five
// policy keys are all strings; each flag is then on exactly for the string "1". A refused one
// sets the flags of the keys before the first key that is missing or no string, in policy
// order, and leaves the others as they were.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "JsonText.h"
#include "plugin/KzSPAImp.h"
#include "store/SpaEntries.h"

namespace {

using kzfuzz::FuzzInput;

constexpr int kValueDepth = 2;

struct Flag {
    const char* key;
    bool SpaPolicy::*member;
};
constexpr Flag kFlags[] = {
    {kSpaEnableEntry, &SpaPolicy::spa_fwknop_enable},
    {kTcpKnockEntry, &SpaPolicy::tcp_knock_enable},
    {kUdpKnockEntry, &SpaPolicy::udp_knock_enable},
    {kIcmpKnockEntry, &SpaPolicy::icmp_knock_enable},
    {kKnockLogUploadEntry, &SpaPolicy::knock_log_upload},
};

CKzSPAImp& Controller() {
    static CKzSPAImp controller([] { return std::string(); });
    return controller;
}

// Strings that read as on, and near misses of it.
Json::Value FlagString(FuzzInput& input) {
    constexpr const char* kTexts[] = {"1", "0", "", "true", "01", " 1", "1 ", "\xEF\xBC\x91"};
    const std::uint8_t choice = input.Byte();
    if (choice < 0xC0)
        return Json::Value(kTexts[choice % std::size(kTexts)]);
    return Json::Value(kzfuzz::AnyString(input, 4));
}

Json::Value DescribedDocument(FuzzInput& input) {
    Json::Value document = kzfuzz::AnyRoot(input, kValueDepth);
    if (!document.isObject())
        return document;
    for (const Flag& flag : kFlags) {
        if (!kzfuzz::OmitOrMistype(input, document, flag.key, kValueDepth))
            document[flag.key] = FlagString(input);
    }
    return document;
}

SpaPolicy PolicyOfBits(std::uint8_t bits) {
    SpaPolicy policy;
    for (std::size_t i = 0; i < std::size(kFlags); ++i)
        policy.*kFlags[i].member = (bits >> i & 1) != 0;
    return policy;
}

// The result the document calls for, and the flags it leaves in policy.
bool Expected(const Json::Value& document, SpaPolicy& policy) {
    if (!document.isObject())
        return false;
    for (const Flag& flag : kFlags) {
        const Json::Value* value = kzfuzz::FindMember(document, flag.key);
        if (value == nullptr || !value->isString())
            return false;
        policy.*flag.member = value->asString() == "1";
    }
    return true;
}

bool SamePolicy(const SpaPolicy& a, const SpaPolicy& b) {
    for (const Flag& flag : kFlags) {
        if (a.*flag.member != b.*flag.member)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    const SpaPolicy before = PolicyOfBits(input.Byte());
    SpaPolicy policy = before;
    if (input.Flag()) {
        Controller().ParseConfig(std::string(input.Bytes(size)), policy);
        return 0;
    }
    const Json::Value document = DescribedDocument(input);
    const std::string text = kzfuzz::WriteJsonText(input, document);
    kzfuzz::NoteCase("policy " + text);
    SpaPolicy expected = before;
    KZ_FUZZ_CHECK(Controller().ParseConfig(text, policy) == Expected(document, expected));
    KZ_FUZZ_CHECK(SamePolicy(policy, expected));
    return 0;
}
