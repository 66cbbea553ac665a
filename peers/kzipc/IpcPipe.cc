#include "IpcPipe.h"

namespace kzipc {

IpcPipe::IpcPipe(platform::LocalSocket connection)
    : channel_(std::make_shared<DeliveryChannel>(std::move(connection))) {
    delivery_thread_ = std::thread([channel = channel_] { channel->Run(); });
}

IpcPipe::~IpcPipe() {
    channel_->Shutdown();
    if (channel_->IsDeliveryThread()) {
        delivery_thread_.detach();
    } else {
        delivery_thread_.join();
    }
}

platform::HRESULT IpcPipe::QueryInterface(const platform::GUID& iid, void** object) {
    if (object == nullptr)
        return platform::E_POINTER;
    if (iid == platform::IID_IUnknown) {
        *object = static_cast<platform::IUnknown*>(this);
        AddRef();
        return platform::S_OK;
    }
    *object = nullptr;
    return platform::E_NOINTERFACE;
}

std::uint32_t IpcPipe::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t IpcPipe::Release() {
    std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

platform::HRESULT IpcPipe::RegisterRequestHandler(std::uint32_t message_id,
                                                  IKzIpcRequestHandle* handler) {
    return channel_->Register(message_id, handler);
}

platform::HRESULT IpcPipe::UnregisterRequestHandler(IKzIpcRequestHandle* handler) {
    return channel_->Unregister(handler);
}

}  // namespace kzipc
