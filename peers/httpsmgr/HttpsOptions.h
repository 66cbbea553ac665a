// The options object of the HTTPS library.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpsSettings.h"
#include "interfaces/KzHttpsMgr.h"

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

class HttpsOptions final : public IKzHttpsOptions {
  public:
    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    platform::HRESULT Unused3() override { return E_NOTIMPL; }
    platform::HRESULT SetCaFile(platform::SysString path, std::int32_t flags) override;
    platform::HRESULT Unused5() override { return E_NOTIMPL; }
    platform::HRESULT Unused6() override { return E_NOTIMPL; }
    platform::HRESULT Unused7() override { return E_NOTIMPL; }
    platform::HRESULT SetRetryCount(std::int32_t count) override;
    platform::HRESULT SetTimeout(std::int32_t milliseconds) override;
    platform::HRESULT AddHeader(platform::SysString name, platform::SysString value) override;

    RequestOptions Snapshot() const;

  private:
    ~HttpsOptions() = default;

    std::atomic<std::uint32_t> references_{1};
    mutable std::mutex mutex_;
    RequestOptions options_;
};

}  // namespace kzhttps
