/*
 * Checks a key-exchange answer from the outside in, the status first, then the object, then the
 * key, and stops at the first member that does not fit.
 */
#include "plugin/ExchangeResponse.h"

#include <json/json.h>

#include <cstdint>
#include <utility>

#include "companycfg/JsonHolder.h"
#include "modlog/VtLog.h"

bool ReadExchangeResponse(const std::string& response, std::string& serverKey) {
    // The lines belong to the key exchange's request step.
    constexpr const char* kFunction = "CKzSPAImp::GetSeverKey";
    CJsonHolder holder;
    if (!ParseJsonText(response.data(), response.size(), holder)) {
        MYLOGW(kMyLogTrace, kFunction, L"[%s] parse json failed.", L"CKzSPAImp::GetSeverKey");
        return false;
    }
    std::int32_t ret = -1;
    if (!GetJsonInt("ret", holder, ret) || ret != 0) {
        MYLOGW(kMyLogTrace, kFunction, L"request ticket json: Get key = \"ret\" failed.");
        return false;
    }
    Json::Value data;
    if (!GetJsonMember("data", data, holder, JsonMemberKind::kObject)) {
        MYLOGW(kMyLogTrace, kFunction, L"json: Get key = \"data\" failed.");
        return false;
    }
    // The const operator[] yields a null value for an absent member instead of inserting one, so a
    // missing key and a key of another type both fail the isString test.
    const Json::Value& key = std::as_const(data)["server_key"];
    if (!key.isString()) {
        MYLOGW(kMyLogTrace, kFunction, L"json: Get key = \"server_key\" failed.");
        return false;
    }
    serverKey = key.asString();
    return true;
}
