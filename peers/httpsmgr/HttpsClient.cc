#include "HttpsClient.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "CurlTransfer.h"
#include "HttpsOptions.h"
#include "HttpsSettings.h"
#include "PeerJournal.h"
#include "ServersFile.h"
#include "platform/com_ref.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kzhttps {
namespace {

void Journal(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFile, line);
}

std::string HexResult(platform::HRESULT result) {
    // Ten characters such as 0x80190194, plus the terminating zero.
    char text[11];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(result));
    return text;
}

// An absolute path without spaces or control characters, which would change the request line.
bool IsRequestPath(const std::string& path) {
    return !path.empty() && path.front() == '/' && !HasControlOrSpace(path);
}

// Joins the names with commas and leaves the values out, since they may carry credentials.
std::string HeaderNames(const RequestOptions& options) {
    std::string names;
    for (const auto& header : options.headers)
        names += (names.empty() ? "" : ",") + header.first;
    return names.empty() ? "none" : names;
}

// The settings of this library's own options object; false for another implementation's.
bool ReadOptions(IKzHttpsOptions* options, RequestOptions& settings) {
    // Without an options object the caller's settings keep their defaults, which is not an error.
    if (options == nullptr)
        return true;
    void* own = nullptr;
    if (platform::Failed(options->QueryInterface(IID_KzHttpsOptionsImpl, &own)) || own == nullptr)
        return false;
    platform::ComRef<IKzHttpsOptions> reference;
    // The void pointer was stored as an IKzHttpsOptions pointer, so it has to be cast back to
    // exactly that type first. It carries the reference that QueryInterface added, which the
    // holder takes over.
    reference.Attach(static_cast<IKzHttpsOptions*>(own));
    // This downcast is valid only because the private interface id was answered; a foreign object
    // would have ended above.
    settings = static_cast<HttpsOptions*>(reference.Get())->Snapshot();
    return true;
}

// Every return of Post passes through here, so each call leaves a result line in the journal.
platform::HRESULT Finish(platform::HRESULT result, const std::string& detail) {
    Journal("Post result=" + HexResult(result) + " " + detail);
    return result;
}

}  // namespace

platform::HRESULT KZ_STDCALL HttpsClient::QueryInterface(const platform::GUID& iid, void** object) {
    return platform::QueryInterfaceOf<IKzHttpsClient>(this, IID_IKzHttpsClient, iid, object);
}

platform::HRESULT KZ_STDCALL HttpsClient::Post(platform::SysString server, platform::SysString path,
                                               platform::SysString body,
                                               platform::SysString* response,
                                               IKzHttpsOptions* options) {
    if (response == nullptr)
        return Finish(E_POINTER, "refused: no place for the response");
    *response = nullptr;
    const std::string serverName = platform::SysStringToUtf8(server);
    const std::string requestPath = platform::SysStringToUtf8(path);
    const std::string requestBody = platform::SysStringToUtf8(body);
    RequestOptions settings;
    if (!ReadOptions(options, settings))
        return Finish(E_INVALIDARG, "refused: options of another implementation");
    Journal("Post server=" + kzpeer::JournalSafe(serverName, 64) + " path=" +
            kzpeer::JournalSafe(requestPath) + " body_bytes=" + std::to_string(requestBody.size()) +
            " retries=" + std::to_string(settings.retryCount) + " timeout_ms=" +
            std::to_string(settings.timeoutMs) + " headers=" + HeaderNames(settings));
    if (serverName.empty() || !IsRequestPath(requestPath))
        return Finish(E_INVALIDARG, "refused: no server name or not a request path");

    const ServerLookup lookup = FindServer(folder_, serverName);
    if (platform::Failed(lookup.result))
        return Finish(lookup.result, lookup.reason);
    const std::string& caFile = settings.caFile.empty() ? lookup.entry.caFile : settings.caFile;
    const std::string url = lookup.entry.baseUrl + requestPath;
    // Read here, as a regular file only, rather than by libcurl, which would wait on a pipe
    // planted at the path.
    const std::optional<std::string> caCertificates =
        platform::ReadWholeFile(platform::Utf8ToWide(caFile), platform::kFileRegularOnly);
    if (!caCertificates)
        return Finish(kServersFileInvalid, "the CA file cannot be read");

    TransferOutcome outcome;
    for (int attempt = 0;; ++attempt) {
        outcome = PostOnce(url, *caCertificates, settings, requestBody);
        if (!outcome.connectionFailed || attempt >= settings.retryCount)
            break;
        Journal("attempt " + std::to_string(attempt + 1) + " failed: " + outcome.failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    if (platform::Failed(outcome.result))
        return Finish(outcome.result, kzpeer::JournalSafe(outcome.failure));
    if (!outcome.body.empty()) {
        *response = platform::SysStringFromUtf8(outcome.body);
        if (*response == nullptr)
            return Finish(E_OUTOFMEMORY, "no memory for the response");
    }
    return Finish(outcome.result, "status=" + std::to_string(outcome.status) +
                                      " response_bytes=" + std::to_string(outcome.body.size()));
}

}  // namespace kzhttps
