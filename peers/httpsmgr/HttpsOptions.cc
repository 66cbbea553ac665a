/*
 * Holds the settings of a request until a client copies them. Each setter checks its input first
 * and, if it refuses, leaves the stored settings as they were. The setters and Snapshot take the
 * same mutex, so a copy never shows a half-made change. Because headers are checked on the way in,
 * the transfer code can join name and value into a header line without checking again.
 */
#include "HttpsOptions.h"

#include "PeerJournal.h"
#include "platform/text.h"

namespace kzhttps {
namespace {

// An HTTP token (RFC 9110): letters, digits and a few marks.
bool IsHeaderName(const std::string& name) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (char c : name) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A space, a colon or a byte of a non-ASCII letter fails here, so the name cannot run into
        // the value.
        if (!alphanumeric && kMarks.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// No line break or other control character may end the header early.
bool IsHeaderValue(const std::string& value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters; the cast lets UTF-8 text pass. An empty value passes as well.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

void Journal(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFile, line);
}

}  // namespace

platform::HRESULT KZ_STDCALL HttpsOptions::QueryInterface(const platform::GUID& iid,
                                                          void** object) {
    if (object == nullptr)
        return E_POINTER;
    // The private id yields the same pointer as the public one. Its purpose is to prove to
    // ReadOptions that the object is an HttpsOptions.
    if (iid == platform::IID_IUnknown || iid == IID_IKzHttpsOptions ||
        iid == IID_KzHttpsOptionsImpl) {
        // The caller receives a reference of its own and has to release it.
        AddRef();
        *object = static_cast<IKzHttpsOptions*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

platform::HRESULT KZ_STDCALL HttpsOptions::SetCaFile(platform::SysString path, std::int32_t flags) {
    if (flags != 0) {
        Journal("SetCaFile refused: flags=" + std::to_string(flags));
        return E_INVALIDARG;
    }
    // An empty path is accepted and removes an earlier choice, so the CA file of the server's
    // entry applies again.
    const std::string file = platform::SysStringToUtf8(path);
    Journal("SetCaFile " + (file.empty() ? std::string("none") : kzpeer::JournalSafe(file)) +
            " flags=0");
    // Conversion and journal writing are done by now, so the lock covers only the assignment.
    std::lock_guard lock(mutex_);
    options_.caFile = file;
    return S_OK;
}

platform::HRESULT KZ_STDCALL HttpsOptions::SetRetryCount(std::int32_t count) {
    // Both ends count: 0 means a single attempt and 10 is the most repeats allowed.
    if (count < 0 || count > kMaxRetryCount) {
        Journal("SetRetryCount refused: " + std::to_string(count));
        return E_INVALIDARG;
    }
    Journal("SetRetryCount " + std::to_string(count));
    std::lock_guard lock(mutex_);
    options_.retryCount = count;
    return S_OK;
}

platform::HRESULT KZ_STDCALL HttpsOptions::SetTimeout(std::int32_t milliseconds) {
    // Zero is refused because curl takes a timeout of 0 as no limit at all.
    if (milliseconds <= 0) {
        Journal("SetTimeout refused: " + std::to_string(milliseconds));
        return E_INVALIDARG;
    }
    Journal("SetTimeout " + std::to_string(milliseconds));
    std::lock_guard lock(mutex_);
    options_.timeoutMs = milliseconds;
    return S_OK;
}

platform::HRESULT KZ_STDCALL HttpsOptions::AddHeader(platform::SysString name,
                                                     platform::SysString value) {
    const std::string headerName = platform::SysStringToUtf8(name);
    const std::string headerValue = platform::SysStringToUtf8(value);
    // Values may carry credentials; the journal names the header only.
    if (!IsHeaderName(headerName) || !IsHeaderValue(headerValue)) {
        Journal("AddHeader refused: " + kzpeer::JournalSafe(headerName, 64));
        return E_INVALIDARG;
    }
    // The name can be written unescaped because it passed the token check.
    Journal("AddHeader " + headerName);
    std::lock_guard lock(mutex_);
    // Header names ignore case. After X-Token, adding x-token keeps the first spelling and
    // position and takes only the new value, so a name is never sent twice.
    for (auto& header : options_.headers) {
        if (platform::EqualsIgnoreCase(platform::Utf8ToWide(header.first),
                                       platform::Utf8ToWide(headerName))) {
            header.second = headerValue;
            return S_OK;
        }
    }
    options_.headers.emplace_back(headerName, headerValue);
    return S_OK;
}

// Returns a copy, so the caller can use it for a whole request without holding the lock.
RequestOptions HttpsOptions::Snapshot() const {
    std::lock_guard lock(mutex_);
    return options_;
}

}  // namespace kzhttps
