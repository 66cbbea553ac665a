// One HTTPS POST through libcurl, with the server's certificate checked against the given CA
// certificates and its name against the URL's host.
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

// caCertificates: the PEM text of the CA file, read by the caller; libcurl opens no file of
// its own.
TransferOutcome PostOnce(const std::string& url, const std::string& caCertificates,
                         const RequestOptions& options, const std::string& body);

}  // namespace kzhttps
