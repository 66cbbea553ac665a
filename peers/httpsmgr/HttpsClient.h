// The client object of the HTTPS library: POSTs to the client's servers by logical name.
#pragma once

#include <string>

#include "interfaces/KzHttpsMgr.h"
#include "platform/com_ref.h"

namespace kzhttps {

// Made with one reference, for the caller of KzGetInterface.
class HttpsClient final : public platform::RefCounted<HttpsClient, IKzHttpsClient> {
  public:
    // folder: where the servers file lies (the library's own folder).
    explicit HttpsClient(std::wstring folder) : RefCounted(1), folder_(std::move(folder)) {}

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;

    platform::HRESULT KZ_STDCALL Unused3() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Post(platform::SysString server, platform::SysString path,
                                      platform::SysString body, platform::SysString* response,
                                      IKzHttpsOptions* options) override;

  private:
    friend RefCounted;
    ~HttpsClient() = default;

    const std::wstring folder_;
};

}  // namespace kzhttps
