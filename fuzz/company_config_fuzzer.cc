// The company configuration base over a policy document from the management server: hostile
// bytes, or a document of configuration sets the input describes, in a buffer of exactly its
// size (the text is not NUL-terminated). Every set handed on has a name, and its details are
// the styled text of a JSON value that writes back to the same text. For a described document
// the result and the sets handed on, in order, are those the document calls for: a set is
// skipped when it is no object, lacks a non-empty string "Name" or holds a member name with a
// NUL; "Value" and "ValueType" default to empty, "Modify" to 1 unless it is an integer of 32
// bits, "Details" to null; a set's failure does not stop the next one.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "JsonText.h"
#include "companycfg/CompanyBasicConfig.h"
#include "companycfg/JsonHolder.h"

namespace {

using kzfuzz::FuzzInput;

constexpr std::int32_t kPolicy = 151;  // the base does not use it
constexpr int kMaxSets = 4;
constexpr int kChosenAnswers = 8;  // the sets after these get S_OK
constexpr int kValueDepth = 2;

struct SetCall {
    std::string name;
    std::string value;
    std::string valueType;
    std::int32_t modify = 1;
    Json::Value details;
};

bool ParseAnyJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

// Records every set it is given and answers each with the result the case chose for it.
class RecordingConfig final : public CCompanyCFGBase {
  public:
    void Reset(std::vector<platform::HRESULT> answers) {
        answers_ = std::move(answers);
        calls_.clear();
    }
    const std::vector<SetCall>& calls() const { return calls_; }

    platform::HRESULT OnRefreshSet(const std::string& name, const std::string& value,
                                   const std::string& valueType, std::int32_t modify,
                                   const std::string& details) override {
        KZ_FUZZ_CHECK(!name.empty());
        SetCall call{name, value, valueType, modify, {}};
        KZ_FUZZ_CHECK(ParseAnyJson(details, call.details));
        KZ_FUZZ_CHECK(WriteStyledJson(call.details) == details);
        const std::size_t index = calls_.size();
        calls_.push_back(std::move(call));
        return index < answers_.size() ? answers_[index] : S_OK;
    }

  private:
    std::vector<platform::HRESULT> answers_;
    std::vector<SetCall> calls_;
};

RecordingConfig& Config() {
    static RecordingConfig config;
    return config;
}

// A member of a set: absent, a string, or any other value.
void MaybeString(FuzzInput& input, Json::Value& set, const char* name) {
    if (!kzfuzz::OmitOrMistype(input, set, name, kValueDepth))
        set[name] = kzfuzz::AnyString(input, 8);
}

Json::Value DescribedSet(FuzzInput& input) {
    if (input.Byte() % 8 == 0)
        return kzfuzz::AnyNonString(input, kValueDepth);
    Json::Value set(Json::objectValue);
    MaybeString(input, set, "Name");
    MaybeString(input, set, "Value");
    MaybeString(input, set, "ValueType");
    switch (input.Byte() % 4) {
        case 1:
            set["Modify"] =
                kzfuzz::Integer(static_cast<std::int64_t>(static_cast<std::int32_t>(input.Word())));
            break;
        case 2:
            set["Modify"] = kzfuzz::AnyValue(input, kValueDepth);
            break;
        default:
            break;
    }
    if (input.Flag())
        set["Details"] = kzfuzz::AnyValue(input, kValueDepth);
    kzfuzz::AddAnyMembers(input, set, 2, kValueDepth);
    return set;
}

Json::Value DescribedDocument(FuzzInput& input) {
    if (input.Byte() % 16 == 0)
        return kzfuzz::AnyValue(input, kValueDepth);
    Json::Value document(Json::objectValue);
    switch (input.Byte() % 8) {
        case 0:
            break;
        case 1:
            document["Configs"] = Json::Value();
            break;
        case 2:
            document["Configs"] = kzfuzz::AnyValue(input, kValueDepth);
            break;
        default: {
            Json::Value& configs = document["Configs"] = Json::Value(Json::arrayValue);
            for (int n = input.Byte() % (kMaxSets + 1); n > 0; --n)
                configs.append(DescribedSet(input));
        }
    }
    kzfuzz::AddAnyMembers(input, document, 2, kValueDepth);
    return document;
}

std::string StringOr(const Json::Value& set, const char* name, std::string fallback) {
    const Json::Value* member = kzfuzz::FindMember(set, name);
    return member != nullptr && member->isString() ? member->asString() : fallback;
}

// Whether the set's styled text gives it back. The described values are UTF-8, so only a member
// name with a NUL is lost: the styled writer cuts it there.
bool SurvivesStyledText(const Json::Value& set) {
    Json::Value back;
    return ParseAnyJson(WriteStyledJson(set), back) && back == set;
}

// What the document calls for: the result, and the sets handed on.
platform::HRESULT Expected(const Json::Value& document, std::vector<SetCall>& calls) {
    if (!document.isObject())
        return E_FAIL;
    const Json::Value* configs = kzfuzz::FindMember(document, "Configs");
    if (configs == nullptr || !(configs->isArray() || configs->isNull()))
        return E_FAIL;
    for (const Json::Value& set : *configs) {
        if (!set.isObject() || !SurvivesStyledText(set) || StringOr(set, "Name", "").empty())
            continue;
        SetCall call{StringOr(set, "Name", ""), StringOr(set, "Value", ""),
                     StringOr(set, "ValueType", ""), 1, Json::Value()};
        const Json::Value* modify = kzfuzz::FindMember(set, "Modify");
        if (modify != nullptr && modify->type() == Json::intValue &&
            modify->asInt64() >= std::numeric_limits<std::int32_t>::min() &&
            modify->asInt64() <= std::numeric_limits<std::int32_t>::max()) {
            call.modify = static_cast<std::int32_t>(modify->asInt64());
        }
        if (const Json::Value* details = kzfuzz::FindMember(set, "Details"))
            call.details = *details;
        calls.push_back(std::move(call));
    }
    return S_OK;
}

bool SameCalls(const std::vector<SetCall>& a, const std::vector<SetCall>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value ||
            a[i].valueType != b[i].valueType || a[i].modify != b[i].modify ||
            a[i].details != b[i].details) {
            return false;
        }
    }
    return true;
}

// The text in a buffer of exactly its size, so that a read past its end is an overflow.
platform::HRESULT Refresh(const std::string& text) {
    const std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    return Config().OnRefreshConfig(kPolicy, buffer.get(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    std::vector<platform::HRESULT> answers;
    const std::uint8_t answerBits = input.Byte();
    for (int i = 0; i < kChosenAnswers; ++i)
        answers.push_back(answerBits >> i & 1 ? E_FAIL : (i & 1 ? S_FALSE : S_OK));
    Config().Reset(answers);

    if (input.Flag()) {
        const std::string_view bytes = input.Bytes(size);
        const platform::HRESULT result = Refresh(std::string(bytes));
        KZ_FUZZ_CHECK(bytes.empty() ? result == E_INVALIDARG : result == S_OK || result == E_FAIL);
        KZ_FUZZ_CHECK(result == S_OK || Config().calls().empty());
        return 0;
    }
    const Json::Value document = DescribedDocument(input);
    const std::string text = kzfuzz::WriteJsonText(input, document);
    kzfuzz::NoteCase("document " + text);
    std::vector<SetCall> expected;
    KZ_FUZZ_CHECK(Refresh(text) == Expected(document, expected));
    KZ_FUZZ_CHECK(SameCalls(Config().calls(), expected));
    return 0;
}
