// The library's manager: one per process, opens pipes to local service endpoints.
#pragma once

#include "UnknownObject.h"
#include "interfaces/KzIpcInterfaces.h"

namespace kzipc {

// E_ACCESSDENIED: the endpoint failed the service check (see ServiceTrust.h).
inline constexpr platform::HRESULT kEndpointNotTrusted =
    static_cast<platform::HRESULT>(0x80070005u);

class IpcManager final : public IKzIpcManager {
  public:
    static IpcManager& Instance();

    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override;
    // The process-wide manager is never freed; the count is kept for the callers' balance.
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // Connects to the endpoint's socket, checks that the genuine service listens there, and
    // greets it with the pipe parameters (four words; null for zeros). Fails with E_POINTER,
    // E_INVALIDARG (bad endpoint name), kEndpointNotTrusted or E_FAIL (no service, no
    // welcome within the handshake timeout).
    platform::HRESULT OpenPipe(const wchar_t* endpoint, const KzIpcPipeParams* params,
                               IKzIpcPipe** pipe) override;

  private:
    IpcManager() = default;
    ReferenceCount references_{1};
};

}  // namespace kzipc
