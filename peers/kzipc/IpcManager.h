// The library's manager: one per process, opens pipes to local service endpoints.
#pragma once

#include "interfaces/KzIpcInterfaces.h"
#include "platform/com_ref.h"

namespace kzipc {

// The endpoint failed the service check (see ServiceTrust.h).
inline constexpr platform::HRESULT kEndpointNotTrusted = E_ACCESSDENIED;

// The process-wide manager is never freed; its count (1 at the start) is kept for the callers'
// balance.
class IpcManager final
    : public platform::RefCounted<IpcManager, IKzIpcManager, platform::LastRelease::kKeeps> {
  public:
    static IpcManager& Instance();

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;

    // Connects to the endpoint's socket, checks that the genuine service listens there, and
    // greets it with the pipe parameters (four words; null for zeros). Fails with E_POINTER,
    // E_INVALIDARG (bad endpoint name), kEndpointNotTrusted or E_FAIL (no service, no
    // welcome within the handshake timeout).
    platform::HRESULT KZ_STDCALL OpenPipe(const wchar_t* endpoint, const KzIpcPipeParams* params,
                                          IKzIpcPipe** pipe) override;

  private:
    IpcManager() : RefCounted(1) {}
};

}  // namespace kzipc
