// Local stream sockets bound to a path, the transport of the client's IPC channel. A LocalSocket
// owns its handle; every failure sets the last error, with the failing call and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/handle.h"

namespace platform {

// Who is at the other end of a connected socket (for a listening peer: who called Listen).
struct PeerCredentials {
    std::uint32_t processId;
    std::uint32_t userId;
    std::uint32_t groupId;
};

enum class WaitResult { kReady, kTimedOut, kFailed };

// What a side of the layer keeps beside a socket's handle (the Win32 side: the event that
// Shutdown sets, and a listener's wait for its next client); none on POSIX.
struct LocalSocketState;

class LocalSocket {
  public:
    LocalSocket() = default;

    // Binds to path and listens. Before the first connection can arrive, only the owner and the
    // machine root's group may connect. A stale socket at the path (nobody listening) is
    // replaced; a live one fails with kErrorAlreadyExists, and any other kind of file is left
    // alone and fails as well.
    static LocalSocket Listen(const std::wstring& path);
    static LocalSocket Connect(const std::wstring& path);

    // Blocks until a connection arrives or Shutdown is called (then the result is closed).
    LocalSocket Accept();

    // Sends all bytes or fails.
    bool SendAll(const void* data, std::size_t size);
    // Receives exactly size bytes; fails when the peer closes first (last error kErrorSuccess
    // then, so that an orderly close can be told from a broken connection).
    bool ReceiveAll(void* data, std::size_t size);

    // Receives exactly size bytes, all of them within timeout_ms: kTimedOut when they have not
    // all come by then (what came is lost), kFailed as ReceiveAll fails.
    WaitResult ReceiveAllWithin(void* data, std::size_t size, std::uint32_t timeout_ms);

    // Waits until data, a connection or the peer's close is there, at most timeout_ms.
    WaitResult WaitReadable(std::uint32_t timeout_ms) const;

    std::optional<PeerCredentials> Peer() const;

    // Ends both directions; a thread blocked in Accept, ReceiveAll or WaitReadable on this
    // socket returns. The handle stays open until Close, so that no other thread sees a reused
    // handle. On Windows the peer of a connecting side sees the end when that side closes (a
    // pipe's client has no way to end it before); the peer of an accepted side sees it at once.
    void Shutdown();
    void Close() { handle_.Close(); }
    bool IsOpen() const { return handle_.IsOpen(); }

  private:
    LocalSocket(Handle handle, std::wstring path, std::shared_ptr<LocalSocketState> state = nullptr)
        : state_(std::move(state)), handle_(std::move(handle)), path_(std::move(path)) {}

    std::shared_ptr<LocalSocketState>
        state_;  // before handle_: the handle goes first, ending its I/O
    Handle handle_;
    std::wstring path_;  // for the context of errors
};

}  // namespace platform
