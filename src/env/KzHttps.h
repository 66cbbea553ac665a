// The client's HTTPS library "KzHttpsMgr.dll" in the install folder: creating its objects, and
// the key exchange's HTTPS call through them.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/KzHttpsMgr.h"

// Loads the library at path and asks its KzGetInterface for an object of iid. On success the
// library keeps the load count taken here for good (one more per successful creation); on
// failure an object handed out is released, *object is cleared and the library is unloaded.
// E_FAIL when the library or its export is missing, otherwise the export's failure.
platform::HRESULT CreateFromModule(const std::wstring& path, const platform::GUID& iid,
                                   void** object);

// The options every exchange request carries: retry count 5, timeout 15000 ms, the JSON content
// type, and no CA file of its own.
inline constexpr std::int32_t kExchangeRetryCount = 5;
inline constexpr std::int32_t kExchangeTimeoutMs = 15000;
inline constexpr const char* kExchangeContentTypeName = "Content-Type";
inline constexpr const char* kExchangeContentType = "application/json;charset=UTF-8";

// POSTs body (UTF-8) to path on the management server "internalsvr" through the install folder's
// HTTPS library. True when the library reported the request as sent (a result of 0 or more),
// also with an empty answer; a non-empty answer replaces response (UTF-8), an empty one leaves it
// as it was. False when no client object can be had or the post fails.
bool PostExchangeRequest(const std::string& path, const std::string& body, std::string& response);
