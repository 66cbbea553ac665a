// The options object of the HTTPS library.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpsSettings.h"
#include "interfaces/KzHttpsMgr.h"
#include "platform/com_ref.h"

namespace kzhttps {

// {3B0C6F0E-2D55-4E0B-9C41-6A2D7E5F1C88}: this library's own options objects, so that a client
// reads their settings; an options object of another implementation does not answer it.
inline constexpr platform::GUID IID_KzHttpsOptionsImpl = {
    0x3B0C6F0E, 0x2D55, 0x4E0B, {0x9C, 0x41, 0x6A, 0x2D, 0x7E, 0x5F, 0x1C, 0x88}};

struct RequestOptions {
    std::int32_t retryCount = kDefaultRetryCount;
    std::int32_t timeoutMs = kDefaultTimeoutMs;
    // Empty: the servers file's CA file.
    std::string caFile;
    // In the order first added; a later value of the same name replaced the earlier.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Made with one reference, for the caller of KzGetInterface.
class HttpsOptions final : public platform::RefCounted<HttpsOptions, IKzHttpsOptions> {
  public:
    HttpsOptions() : RefCounted(1) {}

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;

    platform::HRESULT KZ_STDCALL Unused3() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL SetCaFile(platform::SysString path, std::int32_t flags) override;
    platform::HRESULT KZ_STDCALL Unused5() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused6() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused7() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL SetRetryCount(std::int32_t count) override;
    platform::HRESULT KZ_STDCALL SetTimeout(std::int32_t milliseconds) override;
    platform::HRESULT KZ_STDCALL AddHeader(platform::SysString name,
                                           platform::SysString value) override;

    RequestOptions Snapshot() const;

  private:
    friend RefCounted;
    ~HttpsOptions() = default;

    mutable std::mutex mutex_;
    RequestOptions options_;
};

}  // namespace kzhttps
