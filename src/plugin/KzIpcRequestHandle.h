// A request handler of the IPC channel that lives inside its owner and forwards each message
// to one member function of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "interfaces/KzIpcInterfaces.h"
#include "platform/com.h"
#include "platform/com_ref.h"

// Answer to a message that arrives while the handler is not registered.
inline constexpr std::uint32_t kIpcHandlerNotRegistered = 0x8004000Cu;

template <typename Owner>
class CKzIpcRequestHandle : public IKzIpcRequestHandle {
  public:
    using Handler = std::uint32_t (Owner::*)(std::uint32_t);

    explicit CKzIpcRequestHandle(Handler handler) : handler_(handler) {}
    CKzIpcRequestHandle(const CKzIpcRequestHandle&) = delete;
    CKzIpcRequestHandle& operator=(const CKzIpcRequestHandle&) = delete;

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override {
        return platform::QueryInterfaceOf(static_cast<IKzIpcRequestHandle*>(this),
                                          IID_IKzIpcRequestHandle, iid, object);
    }
    // The handler is part of its owner and never freed through the interface.
    platform::RefCount KZ_STDCALL AddRef() override { return 1; }
    platform::RefCount KZ_STDCALL Release() override { return 1; }

    // Runs on the channel's delivery thread.
    std::uint32_t KZ_STDCALL HandleRequest(std::uint32_t argument) override {
        Owner* owner = owner_.load();
        if (registered_.load() == 0 || owner == nullptr) {
            return kIpcHandlerNotRegistered;
        }
        return (owner->*handler_)(argument);
    }

    virtual ~CKzIpcRequestHandle() { Unregister(); }

    // Registering the same owner and pipe again keeps the one registration in force.
    bool Register(Owner* owner, IKzIpcPipe* pipe, std::uint32_t messageId) {
        if (owner == nullptr || pipe == nullptr) {
            return false;
        }
        if (owner_.load() != nullptr) {
            return owner_.load() == owner && pipe_ == pipe;
        }
        // In force before the pipe knows the handler: a message may reach it on the delivery
        // thread before RegisterRequestHandler has returned.
        owner_.store(owner);
        registered_.store(1);
        if (pipe->RegisterRequestHandler(messageId, this) != 0) {
            registered_.store(0);
            owner_.store(nullptr);
            return false;
        }
        pipe_ = pipe;
        pipe_->AddRef();
        return true;
    }

    void Unregister() {
        if (pipe_ != nullptr) {
            pipe_->UnregisterRequestHandler(this);
            pipe_->Release();
            pipe_ = nullptr;
        }
        registered_.store(0);
        owner_.store(nullptr);
    }

  private:
    IKzIpcPipe* pipe_ = nullptr;
    // Written on the host's thread, read on the delivery thread.
    std::atomic<Owner*> owner_{nullptr};
    const Handler handler_;
    std::atomic<std::uint32_t> registered_{0};
};
