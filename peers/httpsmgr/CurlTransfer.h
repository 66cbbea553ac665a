// One HTTPS POST through libcurl, with the server's certificate checked against the given CA
// file and its name against the URL's host.
#pragma once

#include <string>

#include "HttpsOptions.h"

namespace kzhttps {

struct TransferOutcome {
    // S_OK when the server answered with a status of 200 to 299.
    platform::HRESULT result = E_FAIL;
    long status = 0;
    std::string body;
    // Why it failed, for the journal.
    std::string failure;
    // No connection was made, so trying again cannot repeat the request.
    bool connectionFailed = false;
};

TransferOutcome PostOnce(const std::string& url, const std::string& caFile,
                         const RequestOptions& options, const std::string& body);

}  // namespace kzhttps
