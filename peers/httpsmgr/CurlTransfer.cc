/*
 * Sends one HTTPS POST with libcurl and translates the ending into a result code, a readable
 * failure and, on success, the body. PostOnce sets up a fresh handle for each call, and
 * CollectResponse gathers the answer in a ResponseSink on its stack while the transfer runs.
 * Certificate errors go through CertificateFailure, which separates an untrusted chain from a
 * wrong name. The body reaches the caller only with a 2xx status, so a partial answer or an error
 * page is never handed out.
 */
#include "CurlTransfer.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

namespace kzhttps {
namespace {

// With these deleters the handle and the header list are freed on every return path of PostOnce.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl reports a stopped write callback only as a write error; tooLarge keeps the real cause for
// PostOnce.
struct ResponseSink {
    std::string body;
    bool tooLarge = false;
};

std::size_t CollectResponse(char* data, std::size_t size, std::size_t count, void* sinkPointer) {
    auto* sink = static_cast<ResponseSink*>(sinkPointer);
    const std::size_t bytes = size * count;
    // Tested before appending, so body never grows past the limit; an answer of exactly
    // kMaxResponseBytes is still accepted.
    if (sink->body.size() + bytes > kMaxResponseBytes) {
        sink->tooLarge = true;
        // A count other than the one offered makes curl abort the transfer, which ends in the
        // default case of PostOnce.
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

// curl's global setup must be done before handles are used. Threads that arrive together wait here
// until the first has finished it.
void InitialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A verification failure is either the chain or the name. A chain that OpenSSL refuses ends
// the handshake and leaves its verification result; curl checks the name only after the
// handshake passed, and then reports no result of OpenSSL's (its own "not verified" mark, 1) or
// OpenSSL's name-mismatch codes.
platform::HRESULT CertificateFailure(CURL* handle, std::string& failure) {
    constexpr long kNoResultRecorded = 1;
    long verifyResult = X509_V_OK;
    curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    if (verifyResult == X509_V_OK || verifyResult == kNoResultRecorded ||
        verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
        verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        failure = "the certificate does not name the host";
        return kCertificateNameMismatch;
    }
    // For an expired certificate the text ends in "certificate has expired".
    failure = "the certificate is not trusted: " +
              std::string(X509_verify_cert_error_string(verifyResult));
    return kCertificateUntrusted;
}

}  // namespace

// Makes a single attempt and blocks until it has ended or timed out; repeating it is left to the
// caller.
TransferOutcome PostOnce(const std::string& url, const std::string& caCertificates,
                         const RequestOptions& options, const std::string& body) {
    InitialiseCurlOnce();
    TransferOutcome outcome;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        outcome.failure = "no transfer handle";
        return outcome;
    }
    curl_slist* headers = nullptr;
    // curl would wait for a "100 Continue" before sending larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    // curl copies each line into the list, so the temporary string may go at once. The list itself
    // is not copied by the handle and has to last until the transfer is over.
    for (const auto& [name, value] : options.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, HeaderListDeleter> headerList(headers);
    // Zeroed so that it reads as an empty text when curl has written no message.
    char error[CURL_ERROR_SIZE] = {};
    ResponseSink sink;

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed: a 302 comes back as a status outside 2xx and is reported as a
    // failure.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Only the given CA certificates are trusted: no system store, no CA file or folder.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host in the URL; the chain check alone would accept
    // any certificate from the given CAs.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The copy flag makes curl take its own copy of the certificates; the const_cast is there only
    // because the struct's field is not const.
    curl_blob certificates = {const_cast<char*>(caCertificates.data()), caCertificates.size(),
                              CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &certificates);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // Servers are reached directly, whatever proxy the environment names.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer, including connecting, so the equal connect limit below
    // adds no time to it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeoutMs));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must stay unchanged until the transfer ends. The size
    // is given separately because curl would otherwise stop at the first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectResponse);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(h);
    switch (code) {
        case CURLE_OK:
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            outcome.result = kConnectionRefused;
            outcome.failure = std::string("no connection: ") + error;
            // Set only for these two codes, where no request was sent. After a timeout the server
            // may already have received it.
            outcome.connectionFailed = true;
            return outcome;
        case CURLE_OPERATION_TIMEDOUT:
            outcome.result = kTimedOut;
            outcome.failure = "timed out after " + std::to_string(options.timeoutMs) + " ms";
            return outcome;
        case CURLE_PEER_FAILED_VERIFICATION:
            outcome.result = CertificateFailure(h, outcome.failure);
            return outcome;
        case CURLE_SSL_CACERT_BADFILE:
            outcome.result = kServersFileInvalid;
            outcome.failure = "the CA file cannot be read";
            return outcome;
        default:
            // A write stopped by CollectResponse lands here, so the sink tells an oversized answer
            // from other errors.
            outcome.result = sink.tooLarge ? kResponseTooLarge : E_FAIL;
            outcome.failure = sink.tooLarge ? "the answer is larger than " +
                                                  std::to_string(kMaxResponseBytes) + " bytes"
                                            : std::string(curl_easy_strerror(code)) + ": " + error;
            return outcome;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (outcome.status < 200 || outcome.status > 299) {
        // The status is kept in the code: 404 gives kHttpStatusBase | 0x194.
        outcome.result = static_cast<platform::HRESULT>(kHttpStatusBase |
                                                        static_cast<std::uint32_t>(outcome.status));
        outcome.failure = "status " + std::to_string(outcome.status);
        return outcome;
    }
    outcome.result = S_OK;
    outcome.body = std::move(sink.body);
    return outcome;
}

}  // namespace kzhttps
