// The receiving side of one pipe: the table of request handlers and the loop that runs on the
// pipe's delivery thread, reading requests from the service and answering each with the result
// of the handler registered for its message id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "interfaces/KzIpcInterfaces.h"
#include "platform/local_socket.h"

namespace kzipc {

class DeliveryChannel {
  public:
    explicit DeliveryChannel(platform::LocalSocket socket) : socket_(std::move(socket)) {}
    DeliveryChannel(const DeliveryChannel&) = delete;
    DeliveryChannel& operator=(const DeliveryChannel&) = delete;

    // Fails for a null handler (E_POINTER) and for an id that has a handler (E_FAIL). The
    // channel holds a reference to each registered handler.
    platform::HRESULT Register(std::uint32_t message_id, IKzIpcRequestHandle* handler);
    // Withdraws every registration of the handler. On return the handler is not running on the
    // delivery thread (unless it is the caller) and will not be called again.
    platform::HRESULT Unregister(IKzIpcRequestHandle* handler);

    // The delivery loop; returns when the service closes the connection or Shutdown is called.
    void Run();
    bool IsDeliveryThread() const;
    // Wakes Run and withdraws every remaining registration.
    void Shutdown();

  private:
    platform::LocalSocket socket_;
    mutable std::mutex mutex_;
    std::condition_variable callFinished_;
    std::map<std::uint32_t, IKzIpcRequestHandle*> handlers_;
    IKzIpcRequestHandle* calling_ = nullptr;
    std::thread::id deliveryThread_;
};

}  // namespace kzipc
