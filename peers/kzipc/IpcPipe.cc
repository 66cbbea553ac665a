#include "IpcPipe.h"

#include "IpcSettings.h"

namespace kzipc {

IpcPipe::IpcPipe(platform::LocalSocket connection)
    : channel_(std::make_shared<DeliveryChannel>(std::move(connection))) {
    delivery_thread_ = std::thread([channel = channel_] { channel->Run(); });
}

IpcPipe::~IpcPipe() {
    channel_->Shutdown();
    if (channel_->IsDeliveryThread()) {
        delivery_thread_.detach();  // it finishes on its own; the library is never unmapped
    } else {
        delivery_thread_.join();
    }
}

platform::HRESULT IpcPipe::QueryInterface(const platform::GUID& iid, void** object) {
    return QueryUnknownOnly(this, iid, object);
}

std::uint32_t IpcPipe::AddRef() {
    return references_.Add();
}

std::uint32_t IpcPipe::Release() {
    std::uint32_t left = references_.Drop();
    if (left == 0)
        delete this;
    return left;
}

platform::HRESULT IpcPipe::RegisterRequestHandler(std::uint32_t message_id,
                                                  IKzIpcRequestHandle* handler) {
    if (kRefuseRegistration)
        return E_FAIL;
    return channel_->Register(message_id, handler);
}

platform::HRESULT IpcPipe::UnregisterRequestHandler(IKzIpcRequestHandle* handler) {
    return channel_->Unregister(handler);
}

}  // namespace kzipc
