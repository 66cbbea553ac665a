/*
 * Answers the service's requests one at a time: Run receives a frame, looks up its handler under
 * the lock, calls it without the lock and sends the reply. calling_ and callFinished_ tie this
 * loop to Unregister, which waits there for a call in progress. The table holds one reference per
 * registered id, given back by Unregister or Shutdown.
 */
#include "DeliveryChannel.h"

#include <vector>

#include "IpcWire.h"

namespace kzipc {

platform::HRESULT DeliveryChannel::Register(std::uint32_t message_id,
                                            IKzIpcRequestHandle* handler) {
    if (handler == nullptr)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!handlers_.emplace(message_id, handler).second)
        return E_FAIL;
    // Taken under the same lock as the insertion, so that Unregister cannot release the entry
    // before the table's reference exists.
    handler->AddRef();
    return S_OK;
}

platform::HRESULT DeliveryChannel::Unregister(IKzIpcRequestHandle* handler) {
    if (handler == nullptr)
        return E_POINTER;
    std::vector<IKzIpcRequestHandle*> withdrawn;
    {
        std::unique_lock lock(mutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (it->second == handler) {
                withdrawn.push_back(it->second);
                it = handlers_.erase(it);
            } else {
                ++it;
            }
        }
        // A handler that unregisters itself while it is being called must not wait: its own call
        // could never finish.
        if (std::this_thread::get_id() != deliveryThread_) {
            callFinished_.wait(lock, [&] { return calling_ != handler; });
        }
    }
    // Released outside the lock, because a last Release can run the handler owner's code, which
    // may call back into this channel.
    for (IKzIpcRequestHandle* h : withdrawn)
        h->Release();
    return withdrawn.empty() ? S_FALSE : S_OK;
}

void DeliveryChannel::Run() {
    {
        std::lock_guard lock(mutex_);
        deliveryThread_ = std::this_thread::get_id();
    }
    for (;;) {
        std::optional<Frame> request = ReceiveFrame(socket_);
        if (!request || request->type != FrameType::kRequest)
            break;
        const std::uint32_t sequence = request->words[0];
        const std::uint32_t message_id = request->words[1];
        const std::uint32_t argument = request->words[2];

        IKzIpcRequestHandle* handler = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto found = handlers_.find(message_id);
            if (found != handlers_.end()) {
                handler = found->second;
                // A reference for the call itself, since the table's may be dropped by Unregister
                // or Shutdown while HandleRequest runs.
                handler->AddRef();
                calling_ = handler;
            }
        }
        // An id without a handler is still answered, with the request's sequence, kNoHandler and a
        // result of 0.
        Frame reply{FrameType::kReply,
                    {sequence, static_cast<std::uint32_t>(ReplyStatus::kNoHandler)}};
        if (handler != nullptr) {
            reply.words[1] = static_cast<std::uint32_t>(ReplyStatus::kHandled);
            reply.words[2] = handler->HandleRequest(argument);
            // Released before the call counts as finished: once Unregister has returned, the
            // handler's owner may destroy it.
            handler->Release();
        }
        const bool sent = SendFrame(socket_, reply);
        // The call counts as finished once its reply is out, so that a pipe released right
        // after Unregister still delivers the handler's result.
        if (handler != nullptr) {
            {
                std::lock_guard lock(mutex_);
                calling_ = nullptr;
            }
            callFinished_.notify_all();
        }
        if (!sent)
            break;
    }
    socket_.Shutdown();  // the service sees the end even while the pipe is still referenced
}

bool DeliveryChannel::IsDeliveryThread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == deliveryThread_;
}

void DeliveryChannel::Shutdown() {
    socket_.Shutdown();
    std::map<std::uint32_t, IKzIpcRequestHandle*> remaining;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table, so a second Shutdown releases nothing twice.
        remaining.swap(handlers_);
    }
    for (auto& [id, handler] : remaining)
        handler->Release();
}

}  // namespace kzipc
