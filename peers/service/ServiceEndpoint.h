// The client service's side of the IPC channel: listens on an endpoint below the machine's run
// folder, greets every pipe that connects, and sends messages (such as the login message) to
// all connected pipes, collecting each pipe's reply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "interfaces/KzIpcInterfaces.h"

namespace kzservice {

inline constexpr std::uint32_t kLoginMessageId = 109097;

enum class DeliveryStatus {
    kHandled,       // a handler ran; result holds its value
    kNoHandler,     // the pipe has no handler for the message id
    kTimedOut,      // no reply within the timeout
    kDisconnected,  // the pipe went away before replying
};

struct Delivery {
    std::uint32_t pipeProcessId;
    DeliveryStatus status;
    std::uint32_t result;
};

struct PipeInfo {
    std::uint32_t processId;
    std::array<std::uint32_t, 4> params;
};

class ServiceEndpoint {
  public:
    // Creates the endpoint folder (mode 0770) and listens; null when that fails (for example
    // when another service already listens on the endpoint). A folder that is there already is
    // used as it is, and only when a pipe would trust it; a link there is refused.
    static std::unique_ptr<ServiceEndpoint> Start(std::wstring_view endpoint = kIpcEndpointName);
    virtual ~ServiceEndpoint() = default;

    virtual std::size_t ConnectedPipes() const = 0;
    virtual std::vector<PipeInfo> Pipes() const = 0;
    // Waits until at least count pipes are connected; false after timeout_ms.
    virtual bool WaitForPipes(std::size_t count, std::uint32_t timeout_ms) const = 0;

    // Sends the message to every connected pipe and waits at most timeout_ms for the replies;
    // one Delivery per pipe, in the order the pipes connected.
    virtual std::vector<Delivery> Send(std::uint32_t message_id, std::uint32_t argument,
                                       std::uint32_t timeout_ms) = 0;
    std::vector<Delivery> SendLogin(std::uint32_t argument, std::uint32_t timeout_ms) {
        return Send(kLoginMessageId, argument, timeout_ms);
    }
};

}  // namespace kzservice
