#include "companycfg/CompanyBasicConfig.h"

#include <string_view>

#include "companycfg/CompanyLog.h"
#include "companycfg/JsonHolder.h"
#include "env/CommonConfig.h"
#include "platform/text.h"

namespace {

constexpr const wchar_t* kSource = L"CompanyBasicConfig";
constexpr const wchar_t* kRefreshConfig = L"CCompanyCFGBase::OnRefreshConfig";

// Members of the document and of each set.
constexpr const char* kConfigsMember = "Configs";
constexpr const char* kNameMember = "Name";
constexpr const char* kValueMember = "Value";
constexpr const char* kValueTypeMember = "ValueType";
constexpr const char* kModifyMember = "Modify";
constexpr const char* kDetailsMember = "Details";

constexpr std::int32_t kDefaultModify = 1;

// One line of OnRefreshConfig, written only when the shared log wants its level.
#define REFRESH_LOG(level, ...)                                                     \
    do {                                                                            \
        if (CompanyLogWanted(level))                                                \
            CompanyLogWrite(level, kSource, __LINE__, kRefreshConfig, __VA_ARGS__); \
    } while (false)

struct ConfigSet {
    std::string name;
    std::string value;
    std::string valueType;
    std::int32_t modify = kDefaultModify;
    std::string details;
};

// Whether a member name anywhere in the value holds a NUL. The styled writer cuts such a name
// there, which can make two members one: "Name" and "Name\u0000x" would both be written as
// "Name", and the second would win.
bool HasNameWithNul(const Json::Value& value) {
    if (value.isObject()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (member.name().find('\0') != std::string::npos || HasNameWithNul(*member))
                return true;
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (HasNameWithNul(element))
                return true;
        }
    }
    return false;
}

// Takes one element of "Configs" apart; false (logged) when it is not an object with a non-empty
// name, or when its styled text would not hold all of its names.
bool ReadSet(const Json::Value& element, ConfigSet& set) {
    const std::string text = WriteStyledJson(element);
    CJsonHolder holder;
    if (HasNameWithNul(element) || !ParseJsonText(text.data(), text.size(), holder)) {
        REFRESH_LOG(KZLOGEX::kLevelError, L"JsonParse: Parse single set failed.");
        return false;
    }
    if (!GetJsonString(kNameMember, holder, set.name) || set.name.empty()) {
        REFRESH_LOG(KZLOGEX::kLevelError, L"JsonParse: get Name failed.");
        return false;
    }
    GetJsonString(kValueTypeMember, holder, set.valueType);
    GetJsonInt(kModifyMember, holder, set.modify);
    GetJsonString(kValueMember, holder, set.value);
    // Whatever "Details" holds is passed on as its text; a missing one as null.
    Json::Value details;
    GetJsonMember(kDetailsMember, details, holder, JsonMemberKind::kObject);
    set.details = WriteStyledJson(details);
    return true;
}

}  // namespace

CCompanyCFGBase::CCompanyCFGBase() {
    AcquireCommonConfig();
}

CCompanyCFGBase::~CCompanyCFGBase() {
    ReleaseCommonConfig();
}

platform::HRESULT CCompanyCFGBase::OnRefreshConfig(std::int32_t, const char* text,
                                                   std::int32_t length) {
    REFRESH_LOG(KZLOGEX::kLevelTrace, L"[%s] Enter.", kRefreshConfig);
    // A negative length describes no text either.
    if (text == nullptr || length <= 0) {
        REFRESH_LOG(KZLOGEX::kLevelError, L"[%s] E_INVALIDARG.", kRefreshConfig);
        return E_INVALIDARG;
    }
    const std::string_view document(text, static_cast<std::size_t>(length));
    CJsonHolder holder;
    if (!ParseJsonText(document.data(), document.size(), holder)) {
        REFRESH_LOG(KZLOGEX::kLevelError, L"[%s] Json parse failed.", kRefreshConfig);
        return E_FAIL;
    }
    // The document is converted only when the line is wanted.
    REFRESH_LOG(KZLOGEX::kLevelTrace, L"[%s] Json date: %s", kRefreshConfig,
                platform::Utf8ToWide(document).c_str());
    Json::Value configs;
    if (!GetJsonMember(kConfigsMember, configs, holder, JsonMemberKind::kArray)) {
        REFRESH_LOG(KZLOGEX::kLevelError, L"JsonParse: get ConfigList failed.");
        return E_FAIL;
    }
    for (Json::ArrayIndex i = 0; i < configs.size(); ++i) {
        ConfigSet set;
        if (!ReadSet(configs[i], set))
            continue;
        if (OnRefreshSet(set.name, set.value, set.valueType, set.modify, set.details) < 0)
            REFRESH_LOG(KZLOGEX::kLevelError, L"OnRefreshSet failed.");
    }
    return S_OK;
}
