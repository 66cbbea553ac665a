// A pipe to the client's service: the reference-counted IKzIpcPipe over one connected socket,
// with a delivery thread of its own. The last Release closes the connection and joins the
// thread.
#pragma once

#include <memory>
#include <thread>

#include "DeliveryChannel.h"
#include "interfaces/KzIpcInterfaces.h"
#include "platform/com_ref.h"

namespace kzipc {

class IpcPipe final : public platform::RefCounted<IpcPipe, KzIpcPipeUnusedSlots> {
  public:
    // Starts delivering on a connection whose handshake is done; one reference for the caller.
    explicit IpcPipe(platform::LocalSocket connection);

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;

    platform::HRESULT KZ_STDCALL RegisterRequestHandler(std::uint32_t message_id,
                                                        IKzIpcRequestHandle* handler) override;
    platform::HRESULT KZ_STDCALL UnregisterRequestHandler(IKzIpcRequestHandle* handler) override;

  private:
    friend class platform::RefCounted<IpcPipe, KzIpcPipeUnusedSlots>;
    ~IpcPipe();

    // Shared with the delivery thread, which may outlive the pipe when the last Release comes
    // from a handler running on it.
    std::shared_ptr<DeliveryChannel> channel_;
    std::thread deliveryThread_;
};

}  // namespace kzipc
