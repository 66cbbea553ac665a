/*
 * Ties one DeliveryChannel to one thread: the constructor starts Run, registrations pass through
 * to the channel, and the destructor ends the loop before it gives up the thread.
 */
#include "IpcPipe.h"

#include "IpcSettings.h"

namespace kzipc {

IpcPipe::IpcPipe(platform::LocalSocket connection)
    : RefCounted(1), channel_(std::make_shared<DeliveryChannel>(std::move(connection))) {
    // The thread captures the channel and not the pipe, so Run never touches a destroyed IpcPipe.
    deliveryThread_ = std::thread([channel = channel_] { channel->Run(); });
}

IpcPipe::~IpcPipe() {
    // Must precede the join, which would otherwise wait for a Run still blocked in receiving.
    channel_->Shutdown();
    // A thread cannot join itself.
    if (channel_->IsDeliveryThread()) {
        deliveryThread_.detach();  // it finishes on its own; the library is never unmapped
    } else {
        deliveryThread_.join();
    }
}

// The pipe has no interface identifier of its own.
platform::HRESULT KZ_STDCALL IpcPipe::QueryInterface(const platform::GUID& iid, void** object) {
    return platform::QueryInterfaceOf(static_cast<IKzIpcPipe*>(this), platform::IID_IUnknown, iid,
                                      object);
}

platform::HRESULT KZ_STDCALL IpcPipe::RegisterRequestHandler(std::uint32_t message_id,
                                                             IKzIpcRequestHandle* handler) {
    if (kRefuseRegistration)
        return E_FAIL;
    return channel_->Register(message_id, handler);
}

platform::HRESULT KZ_STDCALL IpcPipe::UnregisterRequestHandler(IKzIpcRequestHandle* handler) {
    return channel_->Unregister(handler);
}

}  // namespace kzipc
