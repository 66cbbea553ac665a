// A pipe to the client's service: the reference-counted IKzIpcPipe over one connected socket,
// with a delivery thread of its own. The last Release closes the connection and joins the
// thread.
#pragma once

#include <memory>
#include <thread>

#include "DeliveryChannel.h"
#include "UnknownObject.h"
#include "interfaces/KzIpcInterfaces.h"

namespace kzipc {

class IpcPipe final : public KzIpcPipeUnusedSlots {
  public:
    // Starts delivering on a connection whose handshake is done; one reference for the caller.
    explicit IpcPipe(platform::LocalSocket connection);

    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    platform::HRESULT RegisterRequestHandler(std::uint32_t message_id,
                                             IKzIpcRequestHandle* handler) override;
    platform::HRESULT UnregisterRequestHandler(IKzIpcRequestHandle* handler) override;

  private:
    ~IpcPipe();

    ReferenceCount references_{1};
    // Shared with the delivery thread, which may outlive the pipe when the last Release comes
    // from a handler running on it.
    std::shared_ptr<DeliveryChannel> channel_;
    std::thread delivery_thread_;
};

}  // namespace kzipc
