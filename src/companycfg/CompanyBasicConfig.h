// The base of the objects that receive the management server's company configuration: a JSON
// document holding a list of configuration sets, each handed to the derived class.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"

class CCompanyCFGBase {
  public:
    // Holds a reference on the client's common configuration for the object's lifetime.
    CCompanyCFGBase();
    virtual ~CCompanyCFGBase();
    CCompanyCFGBase(const CCompanyCFGBase&) = delete;
    CCompanyCFGBase& operator=(const CCompanyCFGBase&) = delete;

    // Parses length bytes of UTF-8 JSON (not NUL-terminated) and passes each set of its
    // "Configs" array, in order, to OnRefreshSet; a set that is no object, has no name or has a
    // member name holding a NUL is skipped. E_INVALIDARG for no text, E_FAIL when the
    // document does not parse as an object or has no "Configs" array (null counts as empty);
    // S_OK otherwise, whatever became of the single sets. The policy number is not used.
    virtual platform::HRESULT OnRefreshConfig(std::int32_t policy, const char* text,
                                              std::int32_t length);

    // One configuration set: its non-empty "Name", "Value" and "ValueType" (empty when absent),
    // "Modify" (1 when absent or not an integer) and "Details" as styled-writer text ("null"
    // and a newline when absent). A negative result counts as failure.
    virtual platform::HRESULT OnRefreshSet(const std::string& name, const std::string& value,
                                           const std::string& valueType, std::int32_t modify,
                                           const std::string& details) = 0;
};
