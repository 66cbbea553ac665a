// The client object of the HTTPS library: POSTs to the client's servers by logical name.
#pragma once

#include <atomic>
#include <string>

#include "interfaces/KzHttpsMgr.h"

namespace kzhttps {

class HttpsClient final : public IKzHttpsClient {
  public:
    // folder: where the servers file lies (the library's own folder).
    explicit HttpsClient(std::wstring folder) : folder_(std::move(folder)) {}

    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    platform::HRESULT Unused3() override { return E_NOTIMPL; }
    platform::HRESULT Post(platform::SysString server, platform::SysString path,
                           platform::SysString body, platform::SysString* response,
                           IKzHttpsOptions* options) override;

  private:
    ~HttpsClient() = default;

    std::atomic<std::uint32_t> references_{1};
    const std::wstring folder_;
};

}  // namespace kzhttps
