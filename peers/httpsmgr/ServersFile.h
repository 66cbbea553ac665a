// The servers file: a JSON object that maps each logical server name to its base URL and the
// file of CA certificates its certificate must chain to, e.g.
//   {"internalsvr": {"url": "https://127.0.0.1:8443", "ca_file": "certs/ca.pem"}}
// A relative ca_file is taken from the library's folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace kzhttps {

struct ServerEntry {
    // "https://host[:port]" with an optional path prefix, without a trailing '/'.
    std::string baseUrl;
    std::string caFile;
};

struct ServerLookup {
    platform::HRESULT result = S_OK;
    ServerEntry entry;
    // Why the lookup failed, for the journal.
    std::string reason;
};

// Reads the file of that folder afresh and looks the name up.
ServerLookup FindServer(const std::wstring& folder, const std::string& name);

// True when text holds a space, a control character or DEL, any of which would change a URL or
// a request line.
bool HasControlOrSpace(std::string_view text);

}  // namespace kzhttps
